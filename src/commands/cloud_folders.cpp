#include "commands/cloud_folders.h"

#include "platform/paths.h"
#include "util/utf8.h"

#include <system_error>

namespace quorvik {

std::optional<std::string> detect_cloud_provider(std::string_view folder_path) {
  const std::string p = utf8_lower(folder_path);
  if (p.find("dropbox") != std::string::npos) return "dropbox";
  if (p.find("onedrive") != std::string::npos) return "onedrive";
  if (p.find("google drive") != std::string::npos || p.rfind("g:\\", 0) == 0) return "gdrive";
  if (p.find("icloud") != std::string::npos) return "icloud";
  return std::nullopt;
}

namespace {

// Exists when the attributes can be read, following links; a file counts too.
bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  auto st = std::filesystem::status(p, ec);
  return !ec && st.type() != std::filesystem::file_type::not_found;
}

}  // namespace

std::vector<CloudFolderCandidate> find_cloud_folders(const std::optional<std::filesystem::path>& home) {
  struct Candidate {
    const char* relative;  // joined to the home folder; nullptr for the fixed path
    const char* fixed;
    const char* provider;
    const char* display_name;
  };
  static const Candidate table[] = {
      {"Dropbox", nullptr, "dropbox", "Dropbox"},
      {"OneDrive", nullptr, "onedrive", "OneDrive"},
      {nullptr, "G:\\My Drive", "gdrive", "Google Drive"},
      {"Library/Mobile Documents/com~apple~CloudDocs", nullptr, "icloud", "iCloud Drive"},
  };
  std::vector<CloudFolderCandidate> out;
  for (const auto& c : table) {
    std::filesystem::path path;
    if (c.relative) {
      if (!home || home->empty()) continue;
      path = *home / c.relative;
    } else {
      path = c.fixed;
      // A drive path is no absolute path here; probing it would look in the current folder.
      if (!path.is_absolute()) continue;
    }
    if (path_exists(path)) out.push_back({c.provider, lossy_utf8(path.native()), c.display_name});
  }
  return out;
}

Task<Result<OrderedJson>> detect_cloud_folders() { co_return to_json_list(find_cloud_folders(home_dir())); }

}  // namespace quorvik
