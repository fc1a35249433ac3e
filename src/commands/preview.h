#pragma once
// A preview of the file behind a queue entry: images inline as a data URI, CSV as its
// first rows, PDF and anything else as the path.

#include "app_state.h"
#include "util/json.h"
#include "util/utf8.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvik {

inline constexpr uint64_t MAX_PREVIEW_BYTES = 52'428'800;
inline constexpr size_t CSV_PREVIEW_LINES = 20;

// One CSV line into trimmed fields; quotes are removed, "" inside quotes is one quote.
std::vector<std::string> split_csv_line(std::string_view line);

// The lines of a CSV text fed in pieces: the first CSV_PREVIEW_LINES are kept (a CR right
// before the LF removed), every line is counted, and the whole text is checked to be
// UTF-8. It holds only the kept lines, whatever the size of the text.
class CsvPreview {
 public:
  // False as soon as the text seen so far is not UTF-8.
  bool feed(std::string_view chunk);
  // Ends the text (a last line without LF is a line); false when it is not UTF-8.
  bool finish();
  const std::vector<std::string>& lines() const { return lines_; }
  uint64_t total_lines() const { return total_; }

 private:
  Utf8Validator utf8_;
  std::vector<std::string> lines_;
  std::string current_;     // the line being read, while it is one to keep
  uint64_t total_ = 0;
  bool open_line_ = false;  // bytes seen since the last LF
};

Task<Result<OrderedJson>> get_file_preview(AppStatePtr state, asio::thread_pool& pool, std::string entry_id);

}  // namespace quorvik
