/*
 * Reads and writes folder_configs, the watched folders with their routing, auto-post and schedule
 * settings, and decides which folder a file belongs to. Each call takes the database lock, either
 * itself or through the *_locked helpers. A folder can leave in two ways: its row is deleted, or
 * it stays with removed_at set, and listings and settings lookups then skip it. create_folder can
 * bring such a row back, while delete_folder and settle_removed_folders also close its waiting
 * sync_history rows and empty its offline_queue. Paths are compared in a prefix form ending in one
 * '/', built alike in SQL and in C++.
 */
#include "db/folder_repository.h"

#include "db/statements.h"
#include "util/utf8.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <utility>

namespace quorvik {

// Columns are read by position, so the indexes 0 to 12 must follow the column order of
// FOLDER_ROW_SELECT; a column added in the middle there shifts every index after it here. The
// values are collected first and moved into the row only once all of them have been read.
Result<FolderRow> read_folder_row(const Statement& st) {
  FolderRow f;
  TRY_INTO(id, st.text(0));
  TRY_INTO(profile_id, st.text(1));
  TRY_INTO(entity_id, st.text(2));
  TRY_INTO(folder_path, st.text(3));
  TRY_INTO(display_name, st.text(4));
  TRY_INTO(document_type, st.text(5));
  TRY_INTO(watch_mode, st.text(6));
  TRY_INTO(auto_post_enabled, st.flag(7));
  TRY_INTO(auto_post_threshold, st.real(8));
  TRY_INTO(is_active, st.flag(9));
  // These two may be NULL: a folder that has just been created or brought back has no last_sync_at
  // yet.
  TRY_INTO(cloud_provider, st.opt_text(10));
  TRY_INTO(last_sync_at, st.opt_text(11));
  TRY_INTO(files_processed, st.int64(12));
  f.id = std::move(id);
  f.profile_id = std::move(profile_id);
  f.entity_id = std::move(entity_id);
  f.folder_path = std::move(folder_path);
  f.display_name = std::move(display_name);
  f.document_type = std::move(document_type);
  f.watch_mode = std::move(watch_mode);
  f.auto_post_enabled = auto_post_enabled;
  f.auto_post_threshold = auto_post_threshold;
  f.is_active = is_active;
  f.cloud_provider = std::move(cloud_provider);
  f.last_sync_at = std::move(last_sync_at);
  f.files_processed = files_processed;
  return f;
}

// Works on a connection the caller already holds and takes no lock itself, so it can be part of a
// larger piece of work; count_processed_file is the form that locks first. The addition happens
// inside the statement, so no count read earlier can be written back over a newer one. A failure
// is logged and the caller carries on.
void count_processed_file_on(Connection& c, const std::string& folder_id, const std::string& now) {
  auto r = execute(c,
                   "UPDATE folder_configs SET files_processed = files_processed + 1, last_sync_at = ?1, updated_at = "
                   "?1 WHERE id = ?2",
                   now, folder_id);
  if (!r) repo_log()->warn("Failed to update folder_configs: {}", r.error());
}

// ---------------------------------------------------------------------------------------
// FolderRepository

namespace {
// Ends before any WHERE so that list_folder_rows can add its own conditions. The column order is
// what read_folder_row relies on.
constexpr std::string_view FOLDER_ROW_SELECT =
    "SELECT id, profile_id, entity_id, folder_path, display_name, document_type, watch_mode, auto_post_enabled, "
    "auto_post_threshold, is_active, cloud_provider, last_sync_at, files_processed FROM folder_configs";

// A stored path read with '\' as '/' and without trailing separators, then one '/': the
// prefix that every path inside the folder begins with ("/" for the root). Rows stored
// with or without a trailing separator read alike.
#define FOLDER_PREFIX_SQL "(rtrim(REPLACE(folder_path, '\\', '/'), '/') || '/')"
// The same prefix with '\' left alone, for comparing a path as it was stored. It has to give the
// same result as path_prefix: '/data/in//' becomes '/data/in/' in both, and 'C:\in' becomes
// 'C:\in/'.
#define RAW_FOLDER_PREFIX_SQL "(rtrim(folder_path, '/') || '/')"

// `path` without trailing '/', then one '/'.
std::string path_prefix(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  // The closing '/' keeps '/data/in' from matching '/data/inbox'. Both "/" and "" end up as "/",
  // which is why find_folder_for_file has to rule out empty stored paths separately.
  return path + '/';
}
}  // namespace

// Inactive folders are listed too; only removed ones are left out. Without a profile the folders
// of all profiles come back in one list sorted by display name.
Task<Result<std::vector<FolderRow>>> FolderRepository::list_folder_rows(std::optional<std::string> profile_id) const {
  auto db = db_;
  auto lock = co_await db->lock();
  if (profile_id) {
    co_return query_list<FolderRow>(
        *lock, fmt::format("{} WHERE profile_id = ?1 AND removed_at IS NULL ORDER BY display_name", FOLDER_ROW_SELECT),
        read_folder_row, *profile_id);
  }
  co_return query_list<FolderRow>(
      *lock, fmt::format("{} WHERE removed_at IS NULL ORDER BY display_name", FOLDER_ROW_SELECT), read_folder_row);
}

Task<Result<void>> FolderRepository::update_field(std::string folder_id, std::string column, std::string value,
                                                  std::string now) const {
  // The column name goes into the statement text, so only these three can ever get there.
  static constexpr std::array<std::string_view, 3> updatable{"display_name", "document_type", "watch_mode"};
  // The check has to come before the statement is formatted, because a column name cannot be bound
  // as a parameter. The value, the time and the id are bound, so they may hold any text.
  if (std::find(updatable.begin(), updatable.end(), column) == updatable.end())
    co_return Error(fmt::format("Field '{}' is not updatable via update_field", column));
  // For "watch_mode" the text becomes "SET watch_mode = ?1, updated_at = ?2". This function is a
  // coroutine because of the co_return above, so it awaits the helper instead of handing its task
  // on as set_folder_active does.
  co_return co_await execute_locked(db_,
                                    fmt::format("UPDATE folder_configs SET {} = ?1, updated_at = ?2 WHERE id = ?3 "
                                                            "AND removed_at IS NULL",
                                                            column),
                                    std::move(value), std::move(now), std::move(folder_id));
}

// Not a coroutine itself: it returns the helper's task, and its arguments are moved into that
// call. The flag is written as 1 or 0, the form that the is_active = 1 tests in the other queries
// expect.
Task<Result<void>> FolderRepository::set_folder_active(std::string folder_id, bool active, std::string now) const {
  return execute_locked(db_, "UPDATE folder_configs SET is_active = ?1, updated_at = ?2 WHERE id = ?3 AND removed_at IS NULL",
                        static_cast<int64_t>(active ? 1 : 0), std::move(now), std::move(folder_id));
}

// Does not ask whether the folder is active, so an inactive one still answers;
// get_active_folder_path is the stricter lookup.
Task<Result<FolderWatchInfo>> FolderRepository::get_folder_watch_info(std::string folder_id) const {
  return query_one_locked(
      db_, "Folder not found", "SELECT folder_path, watch_mode, watch_subdirs FROM folder_configs WHERE id = ?1 AND removed_at IS NULL",
      [](const Statement& st) -> Result<FolderWatchInfo> {
        TRY_INTO(path, st.text(0));
        TRY_INTO(mode, st.text(1));
        TRY_INTO(subdirs, st.flag(2));
        return FolderWatchInfo{std::move(path), std::move(mode), subdirs};
      },
      std::move(folder_id));
}

// A removed folder has no routing, even though its row may still exist. delete_folder depends on
// this when it ends the rows that were waiting to be sent.
Task<Result<FolderRouting>> FolderRepository::get_folder_routing(std::string folder_id) const {
  return query_one_locked(
      db_, "Failed to get folder routing", "SELECT profile_id, entity_id FROM folder_configs WHERE id = ?1 AND removed_at IS NULL",
      [](const Statement& st) -> Result<FolderRouting> {
        TRY_INTO(profile, st.text(0));
        TRY_INTO(entity, st.text(1));
        return FolderRouting{std::move(profile), std::move(entity)};
      },
      std::move(folder_id));
}

// Here removed_at is the answer and not a filter. A folder kept for its history gives true and a
// current one false, but a folder deleted together with its history has no row left, so the result
// is an error and not true.
Task<Result<bool>> FolderRepository::is_folder_removed(std::string folder_id) const {
  auto db = db_;
  auto lock = co_await db->lock_to_read();
  co_return query_one(
      *lock, "SELECT removed_at IS NOT NULL FROM folder_configs WHERE id = ?1",
      [](const Statement& st) { return st.flag(0); }, folder_id);
}

// The scope is handed over as the stored text, a JSON array such as ["ap_invoice","receipt"],
// which is what create_folder writes; parsing it is left to the caller.
Task<Result<FolderAutoPostConfig>> FolderRepository::get_folder_auto_post_config(std::string folder_id) const {
  return query_one_locked(
      db_, "Failed to get folder auto-post config",
      "SELECT auto_post_enabled, auto_post_threshold, auto_post_scope FROM folder_configs WHERE id = ?1 AND "
      "removed_at IS NULL",
      [](const Statement& st) -> Result<FolderAutoPostConfig> {
        TRY_INTO(enabled, st.flag(0));
        TRY_INTO(threshold, st.real(1));
        TRY_INTO(scope, st.text(2));
        return FolderAutoPostConfig{enabled, threshold, std::move(scope)};
      },
      std::move(folder_id));
}

// Two kinds of absence stay apart: a folder without a bank account is a success holding no value,
// while a missing or removed folder is an error.
Task<Result<std::optional<std::string>>> FolderRepository::get_folder_bank_account_id(std::string folder_id) const {
  return query_one_locked(
      db_, "Failed to get bank_account_id from folder config", "SELECT bank_account_id FROM folder_configs WHERE id = ?1 AND removed_at IS NULL",
      [](const Statement& st) { return st.opt_text(0); }, std::move(folder_id));
}

Task<Result<ActiveFolderPath>> FolderRepository::get_active_folder_path(std::string folder_id) const {
  return query_one_locked(
      db_, "Folder not found or not active",
      "SELECT folder_path, watch_subdirs FROM folder_configs WHERE id = ?1 AND is_active = 1 AND removed_at IS NULL",
      [](const Statement& st) -> Result<ActiveFolderPath> {
        TRY_INTO(path, st.text(0));
        TRY_INTO(subdirs, st.flag(1));
        return ActiveFolderPath{std::move(path), subdirs};
      },
      std::move(folder_id));
}

// Picks folders by the exact text 'realtime'. A folder in 'scheduled' mode is found by
// list_scheduled_folders instead, so no folder appears in both lists.
Task<Result<std::vector<RealtimeFolder>>> FolderRepository::list_realtime_folders() const {
  auto db = db_;
  auto lock = co_await db->lock();
  co_return query_list<RealtimeFolder>(
      *lock, "SELECT id, folder_path, watch_subdirs FROM folder_configs WHERE is_active = 1 AND watch_mode = 'realtime' "
      "AND removed_at IS NULL",
      [](const Statement& st) -> Result<RealtimeFolder> {
        TRY_INTO(id, st.text(0));
        TRY_INTO(path, st.text(1));
        TRY_INTO(subdirs, st.flag(2));
        return RealtimeFolder{std::move(id), std::move(path), subdirs};
      });
}

// Checks for a duplicate, then revives a removed row or inserts a new one, all in one transaction
// under one lock, so no other user of the lock can add the same folder in between. The returned id
// is the one to use: for a revived folder it is the old row's id and not f.id.
Task<Result<std::string>> FolderRepository::create_folder(NewFolder f, std::vector<std::string> same_folders) const {
  auto db = db_;
  auto lock = co_await db->lock();
  co_return lock->transaction([&]() -> Result<std::string> {
    // The same folder again under the same profile, trailing separators or not, or by
    // another path to it: said in words, not as the constraint that would refuse it. Asked
    // first, so a folder watched under another path never brings back a second row.
    auto watched = query_one(
        *lock,
        "SELECT id FROM folder_configs WHERE profile_id = ?1 AND removed_at IS NULL AND " RAW_FOLDER_PREFIX_SQL
        " = ?2 LIMIT 1",
        [](const Statement& st) { return st.text(0); }, f.profile_id, path_prefix(f.folder_path));
    if (watched) return Error(std::string(FOLDER_ALREADY_WATCHED));
    // These ids were gathered before the lock was taken, so each is looked up again here. One that
    // has since been removed, or that belongs to another profile, does not stand in the way.
    for (const auto& same : same_folders) {
      auto still = query_one(
          *lock, "SELECT id FROM folder_configs WHERE id = ?1 AND profile_id = ?2 AND removed_at IS NULL",
          [](const Statement& st) { return st.text(0); }, same, f.profile_id);
      if (still) return Error(std::string(FOLDER_ALREADY_WATCHED));
    }
    // A folder removed with its history kept comes back as that same row, so its history
    // and fingerprints belong to it again.
    auto removed = query_one(
        *lock,
        "SELECT id FROM folder_configs WHERE profile_id = ?1 AND removed_at IS NOT NULL AND " RAW_FOLDER_PREFIX_SQL
        " = ?2 LIMIT 1",
        [](const Statement& st) { return st.text(0); }, f.profile_id, path_prefix(f.folder_path));
    if (removed) {
      // Resets the row to what a new folder would have: no schedule, no bank account, a count of 0
      // and auto-post on. Only id and profile_id are left as they were among the columns used in
      // this file. A setting added to the table needs a place here as well as in the INSERT below,
      // or its old value survives the revival.
      auto revived = execute(
          *lock,
          "UPDATE folder_configs SET entity_id = ?2, folder_path = ?3, display_name = ?4, document_type = ?5, "
          "watch_mode = ?6, schedule_interval = NULL, schedule_time = NULL, auto_post_enabled = 1, "
          "auto_post_threshold = ?7, auto_post_scope = '[\"ap_invoice\",\"receipt\"]', archive_behaviour = ?8, "
          "archive_path = NULL, watch_subdirs = ?9, is_active = 1, cloud_provider = ?10, bank_account_id = NULL, "
          "petty_cash_fund_id = NULL, last_sync_at = NULL, files_processed = 0, removed_at = NULL, created_at = ?11, "
          "updated_at = ?11 WHERE id = ?1",
          *removed, f.entity_id, f.folder_path, f.display_name, f.document_type, f.watch_mode, f.auto_post_threshold,
          f.archive_behaviour, f.watch_subdirs, f.cloud_provider, f.created_at);
      if (!revived) return std::move(revived).error();
      return std::move(*removed);
    }
    // Columns not named here, such as schedule_interval and files_processed, take the table's
    // defaults. ?12 fills both created_at and updated_at, so the two start out equal.
    auto inserted = execute(*lock,
                            "INSERT INTO folder_configs (id, profile_id, entity_id, folder_path, display_name, "
                            "document_type, watch_mode, auto_post_enabled, auto_post_threshold, auto_post_scope, "
                            "archive_behaviour, watch_subdirs, is_active, cloud_provider, created_at, updated_at) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, ?8, '[\"ap_invoice\",\"receipt\"]', ?9, ?10, 1, "
                            "?11, ?12, ?12)",
                            f.id, f.profile_id, f.entity_id, f.folder_path, f.display_name, f.document_type,
                            f.watch_mode, f.auto_post_threshold, f.archive_behaviour, f.watch_subdirs,
                            f.cloud_provider, f.created_at);
    if (!inserted) return std::move(inserted).error();
    return f.id;
  });
}

Task<Result<void>> FolderRepository::update_folder_threshold(std::string folder_id, double threshold,
                                                             std::string now) const {
  // Only the threshold changes; whether auto-post is on, and for which document types, stays as it
  // was.
  return execute_locked(db_, "UPDATE folder_configs SET auto_post_threshold = ?1, updated_at = ?2 WHERE id = ?3 AND removed_at IS NULL",
                        threshold, std::move(now), std::move(folder_id));
}

// Removes the folder with its history, or keeps the history and marks the row removed. Everything
// runs in one transaction, and the result tells the caller which parked files and which history
// rows were affected.
Task<Result<RemovedFolder>> FolderRepository::delete_folder(std::string folder_id, bool clear_history,
                                                          std::string now) const {
  auto db = db_;
  auto lock = co_await db->lock();
  co_return lock->transaction([&]() -> Result<RemovedFolder> {
    RemovedFolder out;
    // Read before anything is deleted: both branches below drop the queue rows, and after that
    // nothing in the queue would name these files.
    TRY_INTO(copies, query_list<std::string>(*lock, "SELECT file_path FROM offline_queue WHERE folder_config_id = ?1",
                                             [](const Statement& st) { return st.text(0); }, folder_id));
    out.queue_copies = std::move(copies);
    if (clear_history) {
      if (auto r = execute(*lock, "DELETE FROM sync_history WHERE folder_config_id = ?1", folder_id); !r)
        return std::move(r).error();
      // The cascade takes the folder's parked files along.
      if (auto r = execute(*lock, "DELETE FROM folder_configs WHERE id = ?1", folder_id); !r)
        return std::move(r).error();
      // The list of ended rows stays empty in this branch, since the history rows are gone and not
      // closed.
      return out;
    }
    // Deleting the row would cascade to its history: the row stays, marked removed, and
    // every list, watch, schedule and lookup passes it by. The rows still waiting to be
    // sent would otherwise stay 'pending' for good: no routing leads to this folder now.
    constexpr const char* waiting =
        "folder_config_id = ?1 AND status = 'pending' AND uploaded_at IS NULL AND extraction_completed_at IS NULL "
        "AND (error_message IS NULL OR file_hash IN (SELECT file_hash FROM offline_queue WHERE folder_config_id = "
        "?1))";
    // Has to run before the UPDATE, which sets the status to 'error' and so makes the same
    // condition match nothing. A pending row without an error message is ended in any case, one
    // with a message only while its file is still parked: a row with a message whose hash is not
    // in this folder's queue is left as it is.
    TRY_INTO(ended, query_list<RemovedFolder::EndedRow>(
                        *lock, fmt::format("SELECT id, file_name FROM sync_history WHERE {}", waiting),
                        [](const Statement& st) -> Result<RemovedFolder::EndedRow> {
                          TRY_INTO(id, st.text(0));
                          TRY_INTO(name, st.text(1));
                          return RemovedFolder::EndedRow{std::move(id), std::move(name)};
                        },
                        folder_id));
    out.ended = std::move(ended);
    // The shared condition uses ?1 for the folder, so the message has to be ?2.
    if (auto r = execute(*lock,
                         fmt::format("UPDATE sync_history SET status = 'error', error_message = ?2 WHERE {}", waiting),
                         folder_id, std::string(FOLDER_REMOVED_MESSAGE));
        !r)
      return std::move(r).error();
    // Only now may the queue be emptied, because the condition in the two statements above looks
    // up file hashes in it.
    if (auto r = execute(*lock, "DELETE FROM offline_queue WHERE folder_config_id = ?1", folder_id); !r)
      return std::move(r).error();
    // The removed_at test keeps the first removal time: removing the same folder again with its
    // history kept does not move it.
    if (auto r = execute(*lock,
                         "UPDATE folder_configs SET is_active = 0, removed_at = ?2, updated_at = ?2 WHERE id = ?1 AND "
                         "removed_at IS NULL",
                         folder_id, now);
        !r)
      return std::move(r).error();
    return out;
  });
}

// Clears parked files that still belong to folders already marked removed, and returns their
// paths. Pending history rows of those files are closed with the same message delete_folder uses.
Task<Result<std::vector<std::string>>> FolderRepository::settle_removed_folders() const {
  constexpr const char* removed = "SELECT id FROM folder_configs WHERE removed_at IS NOT NULL";
  auto db = db_;
  auto lock = co_await db->lock();
  co_return lock->transaction([&]() -> Result<std::vector<std::string>> {
    TRY_INTO(copies, query_list<std::string>(
                         *lock, fmt::format("SELECT file_path FROM offline_queue WHERE folder_config_id IN ({})", removed),
                         [](const Statement& st) { return st.text(0); }));
    // With nothing parked there is nothing to close, so a repeated call ends after one read.
    if (copies.empty()) return copies;
    // Runs before the queue is emptied, since it finds its rows through the queue. The inner query
    // is tied to the history row's own folder: the same file parked under a different folder does
    // not close this one.
    if (auto r = execute(*lock,
                         fmt::format("UPDATE sync_history SET status = 'error', error_message = ?1 WHERE status = "
                                     "'pending' AND extraction_completed_at IS NULL AND folder_config_id IN ({}) AND "
                                     "file_hash IN (SELECT file_hash FROM offline_queue WHERE folder_config_id = "
                                     "sync_history.folder_config_id)",
                                     removed),
                         std::string(FOLDER_REMOVED_MESSAGE));
        !r)
      return std::move(r).error();
    if (auto r = execute(*lock, fmt::format("DELETE FROM offline_queue WHERE folder_config_id IN ({})", removed)); !r)
      return std::move(r).error();
    return copies;
  });
}

// Callers that already hold the connection use count_processed_file_on directly.
Task<void> FolderRepository::count_processed_file(std::string folder_id, std::string now) const {
  auto db = db_;
  auto lock = co_await db->lock();
  count_processed_file_on(*lock, folder_id, now);
}

// Looks for the folder in three steps, from strict to loose: the file's parent as stored, the
// parent with '\' read as '/', and last the closest folder above it that watches its subfolders.
// The first two do not ask for watch_subdirs, because the file lies directly in the folder.
Task<Result<std::optional<std::string>>> FolderRepository::find_folder_for_file(std::string file_path) const {
  const std::filesystem::path path(file_path);
  // A bare name like "a.pdf" has no parent, and "/" names no file, so neither can belong to a
  // folder.
  if (!path.has_parent_path() || !path.has_relative_path()) co_return std::optional<std::string>();
  auto slashes = [](std::string s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
  };
  const std::string file_text = lossy_utf8(file_path);
  // For '/data/in/a.pdf' this is '/data/in/', the form the SQL side gives a stored '/data/in'.
  const std::string parent_prefix = path_prefix(lossy_utf8(path.parent_path().native()));
  const std::string normalized_file = slashes(file_text);
  const std::string normalized_parent_prefix = slashes(parent_prefix);

  auto id_of = [](const Statement& st) { return st.text(0); };
  // A folder found, or the database's error: a failed read is not "no folder".
  auto found = [](Result<std::string> r) -> Result<std::optional<std::string>> {
    if (!r) return std::move(r).error();
    return std::optional<std::string>(std::move(*r));
  };
  auto db = db_;
  // One lock covers all three queries, so they see the same folders. Each query ends the search
  // with a match or a real error; only "no rows" leads on to the next. In the last one the longest
  // prefix wins: with '/data' and '/data/in' both watching subfolders, '/data/in/x/a.pdf' goes to
  // '/data/in', whose prefix has 9 characters against 6.
  auto lock = co_await db->lock_to_read();
  // Paths compare by their prefix form, so a folder stored with a trailing '/' matches
  // too; an empty stored path would read as the root and matches nothing.
  if (auto r = query_one(*lock,
                         "SELECT id FROM folder_configs WHERE " RAW_FOLDER_PREFIX_SQL
                         " = ?1 AND folder_path <> '' AND is_active = 1 AND removed_at IS NULL LIMIT 1",
                         id_of, parent_prefix);
      r || !is_no_rows(r.error()))
    co_return found(std::move(r));
  if (auto r = query_one(*lock,
                         "SELECT id FROM folder_configs WHERE " FOLDER_PREFIX_SQL
                         " = ?1 AND folder_path <> '' AND is_active = 1 AND removed_at IS NULL LIMIT 1",
                         id_of, normalized_parent_prefix);
      r || !is_no_rows(r.error()))
    co_return found(std::move(r));
  // An exact prefix test: LIKE would ignore case and read '%' and '_' in a stored path
  // as wildcards, routing a file into another folder (and so another workspace).
  if (auto r = query_one(*lock,
                         "SELECT id FROM folder_configs WHERE is_active = 1 AND removed_at IS NULL AND watch_subdirs = 1 "
                         "AND folder_path <> '' AND substr(?1, 1, length(" FOLDER_PREFIX_SQL ")) = " FOLDER_PREFIX_SQL
                         " ORDER BY length(" FOLDER_PREFIX_SQL ") DESC LIMIT 1",
                         id_of, normalized_file);
      r || !is_no_rows(r.error()))
    co_return found(std::move(r));
  // No active folder covers the file, which is a success without a value.
  co_return std::optional<std::string>();
}

// Gives back what it can and never an error: if the statement cannot be prepared the list is empty
// and the reason is logged.
Task<std::vector<ScheduledFolder>> FolderRepository::list_scheduled_folders() const {
  auto db = db_;
  auto lock = co_await db->lock();
  auto st = lock->prepare(
      "SELECT id, schedule_interval FROM folder_configs WHERE is_active = 1 AND watch_mode = 'scheduled' AND "
      "schedule_interval IS NOT NULL AND removed_at IS NULL");
  if (!st) {
    repo_log()->warn("Failed to load scheduled folders: {}", st.error());
    co_return std::vector<ScheduledFolder>{};
  }
  std::vector<ScheduledFolder> out;
  // Steps through the rows by hand so that a failure part way keeps the folders already read. The
  // flag marks the first step, the one whose failure is logged.
  for (bool first = true;; first = false) {
    auto row = st->step();
    if (!row) {
      if (first) repo_log()->warn("Failed to load scheduled folders: {}", row.error());
      break;
    }
    if (!*row) break;
    auto id = st->text(0);
    auto interval = st->text(1);
    // A row whose id or interval cannot be read is passed over and the rest still count.
    if (id && interval) out.push_back(ScheduledFolder{std::move(*id), std::move(*interval)});
  }
  co_return out;
}

// Unlike list_scheduled_folders, this one gives no partial list: an error at any row fails the
// whole call, so a caller never takes a shortened list for the full set.
Task<Result<std::vector<std::string>>> FolderRepository::list_active_folder_ids() const {
  auto db = db_;
  auto lock = co_await db->lock();
  auto st = lock->prepare("SELECT id FROM folder_configs WHERE is_active = 1 AND removed_at IS NULL");
  if (!st) co_return with_message("Failed to prepare folder query", std::move(st).error());
  std::vector<std::string> ids;
  for (bool first = true;; first = false) {
    auto row = st->step();
    if (!row) {
      // A failure on the first step gets the general message, as the query had not produced
      // anything yet; a later one is passed on unchanged.
      if (first) co_return with_message("Failed to query folders", std::move(row).error());
      co_return std::move(row).error();
    }
    if (!*row) break;
    auto id = st->text(0);
    if (!id) co_return std::move(id).error();
    ids.push_back(std::move(*id));
  }
  co_return ids;
}

}  // namespace quorvik
