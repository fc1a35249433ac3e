#pragma once
// The local guess of a file's document type, made before anything goes to the service:
// from the extension, a peek at XML and CSV content, the file name and an image's size.
// The rules, keywords and confidences are fixed; the classifier keeps no state.

#include <filesystem>
#include <optional>
#include <string>

namespace quorvik {

inline constexpr const char* LOCAL_HEURISTIC_SOURCE = "local_heuristic";
inline constexpr const char* API_CLASSIFICATION_SOURCE = "api_classification";

struct LocalClassification {
  std::string document_type;
  double confidence = 0.0;
  std::string source = LOCAL_HEURISTIC_SOURCE;
  std::string reason;
};

// Never fails: a file that cannot be opened, read or measured only keeps the rules that
// need it from matching. Reads synchronously on the calling thread.
LocalClassification classify_file(const std::filesystem::path& path);

}  // namespace quorvik
