/*
 * Parks files in the offline_queue table and hands back those due for another attempt. A row
 * enters through enqueue, is picked up by dequeue_ready, and then either leaves through remove or
 * discard or has its next attempt pushed back by mark_failed. Rows and spooled copies live apart,
 * so deletion takes the row first and the copy second: a failed delete leaves a row that can still
 * be retried. Database work runs under the lock taken from db_, and copies are unlinked only after
 * that lock is released.
 */
#include "pipeline/offline_queue.h"

#include "db/folder_repository.h"
#include "pipeline/spool.h"
#include "util/log.h"
#include "util/time.h"

#include <limits>

namespace quorvik {
namespace {

auto logger() { return get_logger("quorvik_desktop_lib::offline_queue"); }

// One bound time, ?10, fills next_retry_at, queued_at and created_at, so the row is due at once
// and the caller's queued_at is not stored. The WHERE clause yields no row to insert when the
// folder carries a removed_at; a folder with no row at all does not block the insert.
constexpr const char* INSERT_SQL =
    "INSERT INTO offline_queue (id, folder_config_id, profile_id, file_path, file_hash, file_name, "
    "file_size_bytes, file_extension, local_classification, retry_count, next_retry_at, queued_at, "
    "created_at) SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0, ?10, ?10, ?10 WHERE NOT EXISTS (SELECT 1 FROM "
    "folder_configs WHERE id = ?2 AND removed_at IS NOT NULL)";
// Times are compared as text, which matches time order only while format_rfc3339 writes them in
// one uniform shape. The column order is the index order read_item relies on, so change both
// together.
constexpr const char* SELECT_READY_SQL =
    "SELECT id, folder_config_id, profile_id, file_path, file_hash, file_name, file_size_bytes, "
    "file_extension, local_classification, retry_count, next_retry_at, last_error, queued_at FROM "
    "offline_queue WHERE (next_retry_at IS NULL OR next_retry_at <= ?1) AND retry_count < ?2 ORDER BY "
    "queued_at ASC";
constexpr const char* UPDATE_FAILED_SQL =
    "UPDATE offline_queue SET retry_count = ?1, next_retry_at = ?2, last_error = ?3 WHERE id = ?4";

// The range check comes before the cast because a stored -1 would otherwise turn into 4294967295
// failures.
Result<uint32_t> read_u32(const Statement& s, int i) {
  auto v = s.int64(i);
  if (!v) return v.error();
  if (*v < 0 || *v > static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
    return Error(fmt::format("value {} out of range for a 32-bit count", *v));
  return static_cast<uint32_t>(*v);
}

// One unreadable column drops the whole item rather than giving a half-filled one. A NULL is
// accepted only through opt, where it leaves the field empty.
std::optional<OfflineQueueItem> read_item(const Statement& s) {
  OfflineQueueItem item;
  auto text = [&](int i, std::string& out) {
    auto v = s.text(i);
    if (!v) return false;
    out = std::move(*v);
    return true;
  };
  auto opt = [&](int i, std::optional<std::string>& out) {
    auto v = s.opt_text(i);
    if (!v) return false;
    out = std::move(*v);
    return true;
  };
  if (!text(0, item.id) || !text(1, item.folder_config_id) || !text(2, item.profile_id) ||
      !text(3, item.file_path) || !text(4, item.file_hash) || !text(5, item.file_name))
    return std::nullopt;
  auto size = s.int64(6);
  if (!size) return std::nullopt;
  item.file_size_bytes = *size;
  if (!text(7, item.file_extension) || !opt(8, item.local_classification)) return std::nullopt;
  auto retries = read_u32(s, 9);
  if (!retries) return std::nullopt;
  item.retry_count = *retries;
  if (!opt(10, item.next_retry_at) || !opt(11, item.last_error) || !text(12, item.queued_at))
    return std::nullopt;
  return item;
}

}  // namespace

OfflineQueue::OfflineQueue(DatabasePtr db, std::shared_ptr<Clock> clock, std::optional<std::filesystem::path> spool,
                           FreeSpaceProbe free)
    : db_(std::move(db)), clock_(std::move(clock)), free_space_(free ? std::move(free) : FreeSpaceProbe(disk_free_space)) {
  // If neither folder is available, spool_ stays empty: is_spool_path then matches nothing, so
  // remove_copy does nothing, and spool_file refuses to make copies.
  if (spool) spool_ = std::move(*spool);
  else if (auto d = default_spool_dir()) spool_ = std::move(*d);
}

// The n-th failure uses entry n-1, capped at the last: 1 gives 120 s, 3 gives 3600 s, 7 gives
// 86400 s. Zero is handled apart because 0 - 1 wraps round in unsigned arithmetic and would land
// on the longest wait.
std::chrono::seconds retry_backoff(uint32_t failures) {
  size_t i = failures == 0 ? 0 : std::min<size_t>(failures - 1, RETRY_BACKOFF_SECS.size() - 1);
  return std::chrono::seconds(RETRY_BACKOFF_SECS[i]);
}

Task<Result<void>> OfflineQueue::enqueue(OfflineQueueItem item) {
  // The capacity is tested, not reserved: two parkings at once may both pass at 499.
  if (co_await count() >= MAX_OFFLINE_QUEUE_ITEMS) {
    logger()->warn("Offline queue is full ({} items). Cannot enqueue more files.", MAX_OFFLINE_QUEUE_ITEMS);
    co_return Error(fmt::format("Offline queue is full (max {} items)", MAX_OFFLINE_QUEUE_ITEMS));
  }
  const std::string now = format_rfc3339(clock_->wall_now());
  std::optional<Error> failure;
  bool inserted = false;
  {
    auto lock = co_await db_->lock();
    auto stmt = lock->prepare(INSERT_SQL);
    if (!stmt) {
      failure = stmt.error();
    } else {
      stmt->bind(1, item.id).bind(2, item.folder_config_id).bind(3, item.profile_id).bind(4, item.file_path);
      stmt->bind(5, item.file_hash).bind(6, item.file_name).bind(7, item.file_size_bytes);
      stmt->bind(8, item.file_extension).bind(9, item.local_classification).bind(10, now);
      // Zero rows inserted is no database error: it means the folder test in INSERT_SQL held the
      // row back.
      if (auto r = stmt->execute(); !r) failure = r.error();
      else inserted = *r > 0;
    }
  }
  if (failure) co_return Error("Failed to enqueue item", std::move(*failure));
  // A folder removed (its history kept) while one of its files was on its way: nothing
  // would ever route the item again, so it is refused in the same statement that would
  // have stored it.
  if (!inserted) co_return Error(FOLDER_REMOVED_MESSAGE);
  logger()->debug("Enqueued file: {} (hash: {})", item.file_name, item.file_hash);
  co_return ok_result();
}

// Since failure reads as 0, a broken database passes the capacity test in enqueue and is reported
// by the insert instead.
Task<int64_t> OfflineQueue::count() {
  auto lock = co_await db_->lock();
  auto stmt = lock->prepare("SELECT COUNT(*) FROM offline_queue");
  if (!stmt) co_return 0;
  auto row = stmt->step();
  if (!row || !*row) co_return 0;
  co_return stmt->int64(0).value_or(0);
}

// The path is read before the delete because the row is what names the copy. If that lookup fails
// the row still goes, and the copy stays until remove_unlisted_spool_files clears it.
Task<Result<void>> OfflineQueue::remove(std::string id) {
  std::optional<Error> failure;
  std::optional<std::string> file_path;
  {
    auto lock = co_await db_->lock();
    // The row's own copy of its file (see spool.h) goes with it.
    if (auto path = lock->prepare("SELECT file_path FROM offline_queue WHERE id = ?1")) {
      path->bind(1, id);
      if (auto row = path->step(); row && *row) file_path = path->text(0).value_or(std::string());
    }
    auto stmt = lock->prepare("DELETE FROM offline_queue WHERE id = ?1");
    if (!stmt) {
      failure = stmt.error();
    } else {
      stmt->bind(1, id);
      if (auto r = stmt->execute(); !r) failure = r.error();
    }
  }
  if (failure) co_return std::move(*failure);
  logger()->debug("Removed offline queue item: {}", id);
  if (file_path) remove_copy(*file_path);
  co_return ok_result();
}

// The path comes from the item, not the table, so the copy is removed even when the row has
// already gone: a delete that matches nothing still counts as done.
Task<void> OfflineQueue::discard(OfflineQueueItem item) {
  bool deleted = false;
  {
    auto lock = co_await db_->lock();
    if (auto stmt = lock->prepare("DELETE FROM offline_queue WHERE id = ?1")) {
      stmt->bind(1, item.id);
      deleted = stmt->execute().ok();
    }
  }
  // A row that could not be deleted keeps its copy: its next retry still needs it.
  if (!deleted) co_return;
  logger()->debug("Removed offline queue item: {}", item.id);
  remove_copy(item.file_path);
}

// A path outside the spool is passed over silently, so a row naming a user's own file costs that
// file nothing.
void OfflineQueue::remove_copy(const std::filesystem::path& copy) const {
  if (!is_spool_path(spool_, copy)) return;
  if (auto r = remove_spool_file(spool_, copy); !r) logger()->warn("Failed to remove spool file {}: {}", copy.string(), r.error());
}

// Unlike dequeue_ready, a failed read fails the whole call: a partial set given to
// remove_unlisted_spool_files as the paths to keep would delete copies that rows still name.
Task<Result<std::set<std::string>>> OfflineQueue::file_paths() {
  std::set<std::string> paths;
  auto lock = co_await db_->lock();
  auto stmt = lock->prepare("SELECT file_path FROM offline_queue");
  if (!stmt) co_return stmt.error();
  for (;;) {
    auto row = stmt->step();
    if (!row) co_return row.error();
    if (!*row) break;
    auto path = stmt->text(0);
    if (!path) co_return path.error();
    paths.insert(std::move(*path));
  }
  co_return paths;
}

Task<Result<std::vector<OfflineQueueItem>>> OfflineQueue::dequeue_ready() {
  const std::string now = format_rfc3339(clock_->wall_now());
  std::vector<OfflineQueueItem> items;
  auto lock = co_await db_->lock();
  auto stmt = lock->prepare(SELECT_READY_SQL);
  if (!stmt) co_return stmt.error();
  stmt->bind(1, now).bind(2, static_cast<int64_t>(MAX_OFFLINE_RETRIES));
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;  // a failed step ends the rows; those read so far stand
    if (auto item = read_item(*stmt)) items.push_back(std::move(*item));
  }
  co_return items;
}

// The count is read and written back under one lock, so two failures reported together cannot both
// start from the same number.
Task<Result<void>> OfflineQueue::mark_failed(std::string id, std::string error) {
  uint32_t n = 0;
  std::optional<Error> failure;
  {
    auto lock = co_await db_->lock();
    auto sel = lock->prepare("SELECT retry_count FROM offline_queue WHERE id = ?1");
    if (!sel) co_return Error("Failed to get retry count", sel.error());
    sel->bind(1, id);
    auto row = sel->step();
    if (!row) co_return Error("Failed to get retry count", row.error());
    if (!*row) co_return Error("Failed to get retry count", Error("Query returned no rows"));
    auto current = read_u32(*sel, 0);
    if (!current) co_return Error("Failed to get retry count", current.error());
    n = *current == std::numeric_limits<uint32_t>::max() ? *current : *current + 1;
    // The tenth failure is still written. From then on SELECT_READY_SQL passes the row over, but
    // it stays in the table with its copy and keeps counting towards the 500.
    if (n >= MAX_OFFLINE_RETRIES)
      logger()->warn("Offline queue item {} exceeded max retries ({})", id, MAX_OFFLINE_RETRIES);
    // The wait uses the new count, so a first failure (n = 1) is due again 120 s from now.
    const std::string next = format_rfc3339(clock_->wall_now() + retry_backoff(n));
    auto upd = lock->prepare(UPDATE_FAILED_SQL);
    if (!upd) {
      failure = upd.error();
    } else {
      upd->bind(1, static_cast<int64_t>(n)).bind(2, next).bind(3, error).bind(4, id);
      if (auto r = upd->execute(); !r) failure = r.error();
    }
  }
  if (failure) co_return std::move(*failure);
  logger()->debug("Marked offline item {} as failed (retry {})", id, n);
  co_return ok_result();
}

}  // namespace quorvik
