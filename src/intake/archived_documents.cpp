/*
 * Moves unpacked documents into the archive folder under the data directory and removes them when
 * no waiting history row needs them. The removals that go by history paths pass through
 * remove_copy, which leaves paths outside the spool layout alone. The start-up sweep works the
 * other way round, from the folder's content against the set of waiting paths. Failures to move or
 * remove a copy are logged and do not stop the rest.
 */
#include "intake/archived_documents.h"

#include "pipeline/spool.h"
#include "util/log.h"

#include "platform/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace quorvik {

namespace fs = std::filesystem;

namespace {

auto logger() { return get_logger("quorvik_desktop_lib::sync_engine"); }

void remove_copy(const fs::path& dir, const fs::path& path) {
  if (!is_spool_path(dir, path)) return;
  if (auto r = remove_spool_file(dir, path); !r)
    logger()->warn("Failed to remove archived document {}: {}", path.string(), r.error());
}

}  // namespace

fs::path archived_documents_dir(const fs::path& data_dir) { return data_dir / ARCHIVED_DIR_NAME; }

std::vector<std::optional<fs::path>> keep_archived_documents(const fs::path& data_dir,
                                                             const std::vector<fs::path>& unpacked) {
  // Entries match `unpacked` by index and start as nullopt, so an early return or a failed move
  // reports that document as not moved.
  std::vector<std::optional<fs::path>> kept(unpacked.size());
  const auto dir = archived_documents_dir(data_dir);
  if (auto r = create_private_dir(dir); !r) {
    logger()->warn("Archived documents not kept: {}", r.error());
    return kept;
  }
  if (auto r = ensure_private_dir_no_follow(dir); !r) {
    logger()->warn("Archived documents not kept: {}", r.error());
    return kept;
  }
  for (size_t i = 0; i < unpacked.size(); ++i) {
    auto moved = move_into_new_slot(dir, unpacked[i]);
    if (moved) kept[i] = std::move(*moved);
    else logger()->warn("Failed to keep {} for review: {}", unpacked[i].filename().string(), moved.error());
  }
  // Their rows may name them across a restart: on disk before any row does, all at once.
  Fd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // syncfs flushes the whole file system that holds `dir`, which covers all the moves above in one
  // call. A failure is only logged, and the new paths are still returned.
  if (!root.ok() || ::syncfs(root.get()) != 0)
    logger()->warn("Archived documents may not survive a power loss: {}", errno_error());
  return kept;
}

// The parameters are taken by value because the coroutine still uses them after it suspends, when
// a caller's temporaries may be gone.
Task<void> release_archived_documents(HistoryRepository history, fs::path data_dir, std::string file_hash,
                                      std::optional<fs::path> kept) {
  const auto dir = archived_documents_dir(data_dir);
  const auto rows = co_await history.list_files_of_hash(std::move(file_hash));
  auto waits = [&rows](const fs::path& path) {
    return std::any_of(rows.begin(), rows.end(),
                       [&path](const RowFile& row) { return row.waits_for_review && fs::path(row.file_path) == path; });
  };
  // Two rows can name the same copy: if one is decided and the other still waits, the copy stays.
  for (const auto& row : rows)
    if (!row.waits_for_review && !waits(row.file_path)) remove_copy(dir, row.file_path);
  if (kept && !waits(*kept)) remove_copy(dir, *kept);
}

void remove_archived_documents(const fs::path& data_dir, const std::vector<std::string>& file_paths) {
  const auto dir = archived_documents_dir(data_dir);
  for (const auto& path : file_paths) remove_copy(dir, path);
}

// Call this before keep_archived_documents: a copy just moved in whose row is not yet in `waiting`
// would be removed.
size_t remove_unkept_archived_documents(const fs::path& data_dir, const std::set<std::string>& waiting) {
  return remove_unlisted_spool_files(archived_documents_dir(data_dir), waiting);
}

}  // namespace quorvik
