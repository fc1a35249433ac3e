#pragma once
// The folder_configs table (the rules of every repository: db/statements.h).

#include "db/database.h"
#include "platform/runtime.h"
#include "util/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvik {

// One row of list_folder_rows.
struct FolderRow {
  std::string id;
  std::string profile_id;
  std::string entity_id;
  std::string folder_path;
  std::string display_name;
  std::string document_type;
  std::string watch_mode;
  bool auto_post_enabled = false;
  double auto_post_threshold = 0;
  bool is_active = false;
  std::optional<std::string> cloud_provider;
  std::optional<std::string> last_sync_at;
  int64_t files_processed = 0;
};

struct NewFolder {
  std::string id;
  std::string profile_id;
  std::string entity_id;
  std::string folder_path;
  std::string display_name;
  std::string document_type;
  std::string watch_mode;
  double auto_post_threshold = 0.92;
  std::string archive_behaviour;
  bool watch_subdirs = false;
  std::optional<std::string> cloud_provider;
  std::string created_at;  // written into created_at and updated_at
};

struct FolderWatchInfo {
  std::string folder_path;
  std::string watch_mode;
  bool watch_subdirs = false;
};

struct FolderRouting {
  std::string profile_id;
  std::string entity_id;
};

struct FolderAutoPostConfig {
  bool auto_post_enabled = false;
  double auto_post_threshold = 0;
  std::string auto_post_scope;  // the JSON list as stored; the caller parses it
};

struct ActiveFolderPath {
  std::string folder_path;
  bool watch_subdirs = false;
};

struct RealtimeFolder {
  std::string id;
  std::string folder_path;
  bool watch_subdirs = false;
};

struct ScheduledFolder {
  std::string id;
  std::string schedule_interval;  // as stored; the scheduler validates it
};

// The current row of a stepped statement; columns by position.
Result<FolderRow> read_folder_row(const Statement& st);

// files_processed + 1 and last_sync_at, on a connection the caller holds: alone, or
// inside one of the per-file steps' grouped commits. A failure is logged, never passed on.
void count_processed_file_on(Connection& c, const std::string& folder_id, const std::string& now);

// What removing a folder left to its caller.
struct RemovedFolder {
  std::vector<std::string> queue_copies;  // spool copies of the deleted queue items
  struct EndedRow {
    std::string id;
    std::string file_name;
  };
  std::vector<EndedRow> ended;  // rows that waited to be uploaded, now 'error'
};

inline constexpr std::string_view FOLDER_ALREADY_WATCHED = "This folder is already being watched";
inline constexpr const char* FOLDER_REMOVED_MESSAGE = "The folder was removed before this file was uploaded";

class FolderRepository {
 public:
  explicit FolderRepository(DatabasePtr db) : db_(std::move(db)) {}

  // Every folder, or the folders of one profile; by display name.
  Task<Result<std::vector<FolderRow>>> list_folder_rows(std::optional<std::string> profile_id) const;
  // Only "display_name", "document_type" and "watch_mode"; any other name fails with
  // "Field '{}' is not updatable via update_field" before the database is touched.
  Task<Result<void>> update_field(std::string folder_id, std::string column, std::string value,
                                  std::string now) const;
  Task<Result<void>> set_folder_active(std::string folder_id, bool active, std::string now) const;
  // Active or not. Error "Folder not found".
  Task<Result<FolderWatchInfo>> get_folder_watch_info(std::string folder_id) const;
  // Error "Failed to get folder routing".
  Task<Result<FolderRouting>> get_folder_routing(std::string folder_id) const;
  // Whether the folder has been removed with its history kept: a file of it that is still
  // on its way has nothing left to route it. (Removed with its history, its rows went
  // too.) The database's error when it cannot be read, no_rows_error() for no such folder.
  Task<Result<bool>> is_folder_removed(std::string folder_id) const;
  // Error "Failed to get folder auto-post config".
  Task<Result<FolderAutoPostConfig>> get_folder_auto_post_config(std::string folder_id) const;
  // Absent for a NULL bank account. Error "Failed to get bank_account_id from folder config".
  Task<Result<std::optional<std::string>>> get_folder_bank_account_id(std::string folder_id) const;
  // Error "Folder not found or not active".
  Task<Result<ActiveFolderPath>> get_active_folder_path(std::string folder_id) const;
  // Active folders in mode 'realtime', in the database's order.
  Task<Result<std::vector<RealtimeFolder>>> list_realtime_folders() const;
  // Gives the folder's id: f.id, or the id of a row of the same profile and path that was
  // removed with its history kept, which comes back with f's values. A path the profile
  // already watches fails with FOLDER_ALREADY_WATCHED, and so does a folder of
  // `same_folders` still there: the profile's folders that the caller found, by looking at
  // them, to be this same directory under other paths (a link, a "/./").
  Task<Result<std::string>> create_folder(NewFolder f, std::vector<std::string> same_folders = {}) const;
  Task<Result<void>> update_folder_threshold(std::string folder_id, double threshold, std::string now) const;
  // With clear_history the folder's history rows and then its row are deleted (the cascade
  // takes its parked files). Without it the row stays, inactive and marked removed at
  // `now`, so its history rows and their fingerprints stay; its parked files are deleted,
  // and in the same transaction every row that waited to be uploaded (parked, or left
  // with nothing sent) becomes 'error' with FOLDER_REMOVED_MESSAGE: nothing can send it
  // any more. A removed row is left out of every list, look-up and update here.
  // Gives the spool copies that the deleted queue items named (the caller removes them)
  // and the rows it ended (the caller tells the page).
  Task<Result<RemovedFolder>> delete_folder(std::string folder_id, bool clear_history, std::string now) const;
  // Start-up: queue items of folders removed with their history kept, left by a build that
  // could still park a file after its folder went, are deleted, and their rows end with
  // FOLDER_REMOVED_MESSAGE, in one transaction. Gives the items' spool copies.
  Task<Result<std::vector<std::string>>> settle_removed_folders() const;
  // files_processed + 1 and last_sync_at; a failure is logged and not passed on.
  Task<void> count_processed_file(std::string folder_id, std::string now) const;
  Task<void> increment_files_processed(std::string folder_id, std::string now) const {
    return count_processed_file(std::move(folder_id), std::move(now));
  }

  // The folder that takes a file: an active folder whose path is the file's directory
  // (exactly, then with '\' read as '/'), else the deepest active folder that watches
  // sub-folders and whose path, followed by '/', begins the file's path (an exact,
  // case-sensitive prefix). Stored paths match with or without trailing '/'. Absent when
  // none matches; the database's error when the folders cannot be read.
  Task<Result<std::optional<std::string>>> find_folder_for_file(std::string file_path) const;
  // Active scheduled folders with an interval; a failed query is logged and gives none.
  Task<std::vector<ScheduledFolder>> list_scheduled_folders() const;
  // Errors "Failed to prepare folder query" and "Failed to query folders" (cause
  // attached); a row that cannot be read ends the list with the database's error.
  Task<Result<std::vector<std::string>>> list_active_folder_ids() const;

 private:
  DatabasePtr db_;
};

}  // namespace quorvik
