/*
 * Keeps document copies in a spool folder under the data folder while history rows waiting for
 * review name them. A copy is moved in under its file hash, and goes once no waiting row of that
 * hash needs it, when its path is given for removal, or in a sweep of files not listed as waiting.
 */
#include "archived_documents.h"

#include "spool.h"
#include "util/log.h"

#include <algorithm>

namespace quorvik {

namespace fs = std::filesystem;

namespace {

auto logger() { return get_logger("quorvik_desktop_lib::sync_engine"); }

// Paths outside the spool are passed over, so callers can hand in any row's file_path. A failed
// removal is only logged.
void remove_copy(const fs::path& dir, const fs::path& path) {
  if (!is_spool_path(dir, path)) return;
  if (auto r = remove_spool_file(dir, path); !r)
    logger()->warn("Failed to remove archived document {}: {}", path.string(), r.error());
}

}  // namespace

fs::path archived_documents_dir(const fs::path& data_dir) { return data_dir / ARCHIVED_DIR_NAME; }

Result<fs::path> keep_archived_document(const fs::path& data_dir, const fs::path& unpacked, std::string_view file_hash) {
  return move_into_spool(archived_documents_dir(data_dir), unpacked, file_hash);
}

// Parameters are taken by value because the coroutine still uses them after the co_await, when a
// caller's references could be gone.
Task<void> release_archived_documents(HistoryRepository history, fs::path data_dir, std::string file_hash,
                                      std::optional<fs::path> kept) {
  const auto dir = archived_documents_dir(data_dir);
  const auto rows = co_await history.list_files_of_hash(std::move(file_hash));
  auto waits = [&rows](const fs::path& path) {
    return std::any_of(rows.begin(), rows.end(),
                       [&path](const RowFile& row) { return row.waits_for_review && fs::path(row.file_path) == path; });
  };
  // Rows can share one copy: if one is finished and another still waits on the same path, the file
  // stays.
  for (const auto& row : rows)
    if (!row.waits_for_review && !waits(row.file_path)) remove_copy(dir, row.file_path);
  if (kept && !waits(*kept)) remove_copy(dir, *kept);
}

void remove_archived_documents(const fs::path& data_dir, const std::vector<std::string>& file_paths) {
  const auto dir = archived_documents_dir(data_dir);
  for (const auto& path : file_paths) remove_copy(dir, path);
}

size_t remove_unkept_archived_documents(const fs::path& data_dir, const std::set<std::string>& waiting) {
  return remove_unlisted_spool_files(archived_documents_dir(data_dir), waiting);
}

}  // namespace quorvik
