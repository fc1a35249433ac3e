/*
 * Keeps one failure message per file hash in failed_archives: each method waits for the database
 * lock, runs a single statement and turns a database error into a log line, so callers see at
 * worst an absent message.
 */
#include "db/failed_archive_repository.h"

#include "db/statements.h"

#include <utility>

namespace quorvik {

// ---------------------------------------------------------------------------------------
// FailedArchiveRepository

Task<std::optional<std::string>> FailedArchiveRepository::find_failure(std::string file_hash) const {
  // The handle is copied into the coroutine, so what follows the co_await no longer reads a member
  // of the repository.
  auto db = db_;
  auto lock = co_await db->lock();
  auto r = query_one(
      *lock, "SELECT message FROM failed_archives WHERE file_hash = ?1", [](const Statement& st) { return st.text(0); },
      file_hash);
  if (r) co_return std::move(*r);
  if (!is_no_rows(r.error())) repo_log()->warn("Failed to read failed_archives: {}", r.error());
  co_return std::nullopt;
}

Task<void> FailedArchiveRepository::remember_failure(std::string file_hash, std::string message,
                                                     std::string now) const {
  auto db = db_;
  auto lock = co_await db->lock();
  // A second failure of the same hash overwrites message and time in place, so the table keeps one
  // row per hash.
  auto r = execute(*lock,
                   "INSERT INTO failed_archives (file_hash, message, failed_at) VALUES (?1, ?2, ?3) ON CONFLICT "
                   "(file_hash) DO UPDATE SET message = excluded.message, failed_at = excluded.failed_at",
                   file_hash, message, now);
  if (!r) repo_log()->warn("Failed to update failed_archives: {}", r.error());
}

Task<void> FailedArchiveRepository::forget_failure(std::string file_hash) const {
  auto db = db_;
  auto lock = co_await db->lock();
  auto r = execute(*lock, "DELETE FROM failed_archives WHERE file_hash = ?1", file_hash);
  if (!r) repo_log()->warn("Failed to update failed_archives: {}", r.error());
}
}  // namespace quorvik
