#pragma once
// The usual local folders of the cloud-storage clients, and which cloud a path belongs to.

#include "commands/records.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvik {

// "dropbox", "onedrive", "gdrive", "icloud" or nothing, by substring of the lower-cased path.
std::optional<std::string> detect_cloud_provider(std::string_view folder_path);

// The candidates that exist, in the order Dropbox, OneDrive, Google Drive, iCloud Drive.
// Without a home folder the home-based candidates are skipped (never probed relative to
// the current directory).
std::vector<CloudFolderCandidate> find_cloud_folders(const std::optional<std::filesystem::path>& home);

// The command: the home folder from HOME.
Task<Result<OrderedJson>> detect_cloud_folders();

}  // namespace quorvik
