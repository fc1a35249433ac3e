#pragma once
// The query functions of the tables profiles, entities, folder_configs, sync_history,
// settings, failed_archives and vendor_averages, and the strict row readers behind them.
//
// Every repository holds a clone of the shared Database handle and nothing else. Every
// operation is a coroutine: it takes the database lock for its statement (or its short
// group of statements), prepares each statement when it runs and finalizes it before the
// lock is released, and never calls another operation while it holds the lock. Values are
// always bound as numbered parameters; only column names and LIMIT/OFFSET numbers are
// ever written into statement text.
//
// Reading is strict by storage class: a text column must hold valid UTF-8 TEXT, an
// integer or flag column an INTEGER (a flag is true when not 0), a float column a REAL or
// an INTEGER (widened). A list leaves out a row that breaks these rules; a failure while
// stepping ends the list with the rows read so far (a failed statement is never stepped
// again). A single-row lookup with a message of its own fails with that message alone,
// the database error attached as its cause.
//
// Arguments are taken by value so that an operation can be awaited after the caller's
// temporaries are gone.

#include "db/database.h"
#include "platform/runtime.h"
#include "util/json.h"
#include "util/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvik {

// ---------------------------------------------------------------------------------------
// The database layer's "no row" outcome of a one-row query.

inline constexpr std::string_view NO_ROWS_MESSAGE = "Query returned no rows";
Error no_rows_error();
bool is_no_rows(const Error& e);

// ---------------------------------------------------------------------------------------
// Records

struct DefaultProfile {
  std::string id;
  std::string quorvik_url;
  std::string vault_key_ref;
};

struct ActiveProfile {
  std::string quorvik_url;
  std::string vault_key_ref;
};

// One row of list_profile_rows.
struct ProfileRow {
  std::string id;
  std::string display_name;
  std::string quorvik_url;
  std::optional<std::string> plan_tier;
  std::optional<std::string> tenant_id;
  std::optional<std::string> tenant_name;
  bool is_active = false;
  bool is_default = false;
  std::optional<std::string> last_connected_at;
  int64_t pending_count = 0;  // the profile's history rows with status 'pending'
};

// The values of a new profile row. created_at is the time stamp written into
// last_connected_at, created_at and updated_at.
struct NewProfile {
  std::string id;
  std::string display_name;
  std::string quorvik_url;
  std::string vault_key_ref;
  std::optional<std::string> plan_tier;
  std::string tenant_id;
  std::string tenant_name;
  std::string created_at;
};

struct NewEntity {
  std::string id;
  std::string profile_id;
  std::string quorvik_entity_id;
  std::string entity_name;
  std::optional<std::string> entity_code;
  std::string currency;
  bool is_active = true;
  std::string created_at;  // written into created_at and updated_at
};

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

// A new 'pending' history row. detected_at is written into detected_at and created_at.
struct NewHistoryEntry {
  std::string id;
  std::string folder_config_id;
  std::string profile_id;
  std::string entity_id;
  std::string file_path;
  std::string file_name;
  std::string file_hash;
  int64_t file_size_bytes = 0;
  std::string file_extension;
  std::string classified_as;
  double classification_confidence = 0;
  std::string classification_source;
  std::string detected_at;
};

// One invoice of a vendor, as it is folded into the vendor's running average.
struct VendorInvoice {
  std::string profile_id;
  std::string entity_id;
  std::string vendor_name;
  double amount = 0.0;
  std::optional<std::string> invoice_date;
};

struct AnomalyFlags {
  bool is_new_vendor = false;
  bool is_amount_anomaly = false;
  bool is_gst_mismatch = false;
  bool is_period_locked = false;
};

struct EntryFile {
  std::string file_path;
  std::string file_extension;
};

// One row of a history page. processed_at is the row's extraction_completed_at.
struct HistoryItem {
  std::string id;
  std::string file_name;
  std::string file_hash;
  std::optional<std::string> classified_as;
  std::optional<std::string> vendor_name;
  std::optional<double> amount;
  std::string currency;  // "INR" when the column is NULL
  std::string status;
  std::string detected_at;
  std::optional<std::string> processed_at;
  std::optional<std::string> posted_at;
  std::optional<std::string> error_message;
  std::string entity_id;
};

// A page of the review queue: rows of one status, newest detected first.
struct QueueQuery {
  static constexpr uint32_t DEFAULT_PAGE_SIZE = 50;
  std::string status = "pending";
  std::optional<std::string> profile_id;
  uint32_t page = 1;  // from 1; page 0 gives no items
  uint32_t per_page = DEFAULT_PAGE_SIZE;
};

struct QueueRows {
  std::vector<Json> items;  // queue row objects (read_queue_row)
  uint32_t total = 0;       // every row the filter admits; 0 when the count fails
  uint32_t page = 1;
  uint32_t per_page = QueueQuery::DEFAULT_PAGE_SIZE;
};

// A page of the history: every status unless one is given, newest detected first.
struct HistoryQuery {
  static constexpr uint32_t DEFAULT_PAGE_SIZE = 50;
  std::optional<std::string> status;
  std::optional<std::string> profile_id;
  uint32_t page = 1;  // from 1; page 0 gives no items
  uint32_t per_page = DEFAULT_PAGE_SIZE;
};

struct HistoryRows {
  std::vector<HistoryItem> items;
  uint32_t total = 0;  // every row the filter admits; 0 when the count fails
  uint32_t page = 1;
  uint32_t per_page = HistoryQuery::DEFAULT_PAGE_SIZE;
};

struct SettingRow {
  std::string setting_key;
  std::string setting_value;  // JSON text as stored
};

// ---------------------------------------------------------------------------------------
// Row readers (the current row of a stepped statement; columns by position).

Result<ProfileRow> read_profile_row(const Statement& st);
Result<FolderRow> read_folder_row(const Statement& st);
Result<SettingRow> read_global_setting_row(const Statement& st);
Result<SettingRow> read_profile_setting_row(const Statement& st);

// The one whole history row, in the column order of ENTRY_COLUMNS, as a JSON object of 36
// members keyed by column name. NULL in a NOT NULL column fails with the column's error.
inline constexpr std::string_view ENTRY_COLUMNS =
    "id, folder_config_id, profile_id, entity_id, file_path, file_name, file_hash, file_size_bytes, "
    "file_extension, classified_as, classification_confidence, classification_source, vendor_name, amount, "
    "currency, invoice_date, invoice_number, overall_confidence, status, quorvik_entry_id, quorvik_entry_type, "
    "rejection_reason, rejection_note, error_message, error_code, is_new_vendor, is_amount_anomaly, "
    "is_gst_mismatch, is_duplicate_warning, is_period_locked, detected_at, uploaded_at, "
    "extraction_completed_at, decision_at, posted_at, created_at";
Result<Json> read_entry_row(const Statement& st);

// The queue and history list columns, in the order the readers expect them.
inline constexpr std::string_view QUEUE_COLUMNS =
    "id, file_name, file_extension, classified_as, classification_confidence, vendor_name, amount, currency, "
    "invoice_date, overall_confidence, status, entity_id, detected_at, is_new_vendor, is_amount_anomaly, "
    "is_gst_mismatch, is_duplicate_warning, is_period_locked";
inline constexpr std::string_view HISTORY_COLUMNS =
    "id, file_name, file_hash, classified_as, vendor_name, amount, currency, status, detected_at, "
    "extraction_completed_at, posted_at, error_message, entity_id";

// Step the statement to the next row that reads; nullopt at the end of the rows or after a
// failed step. A row that cannot be read is left out.
std::optional<Json> read_queue_row(Statement& st);
std::optional<HistoryItem> read_history_row(Statement& st);

// Binds `params` as ?1, ?2, … and reads the first column of the first row as an integer.
Result<int64_t> count_queue_entries(Statement& st, const std::vector<std::string>& params);
Result<int64_t> count_history(Statement& st, const std::vector<std::string>& params);

// A failed entry lookup as the page sees it: "Entry not found" for no row, otherwise
// "Database error: {}" with the database's text.
Error map_entry_not_found(Error e);

// Quotes a CSV text field that holds a comma, a double quote or a line feed (inner
// quotes doubled). A field that begins with '=', '+', '-' or '@' gets a leading
// apostrophe first, so a spreadsheet never runs it as a formula. "" stays "".
std::string csv_escape(std::string_view text);

// Unicode white space trimmed at both ends, then Unicode lower case.
std::string normalize_vendor_name(std::string_view name);

// ---------------------------------------------------------------------------------------

class ProfileRepository {
 public:
  explicit ProfileRepository(DatabasePtr db) : db_(std::move(db)) {}

  // The default active profile; absent when there is none.
  Task<Result<std::optional<DefaultProfile>>> find_default_profile() const;
  // Error "Profile not found or not active".
  Task<Result<ActiveProfile>> find_active_profile(std::string profile_id) const;
  // Active or not. Error "Profile not found".
  Task<Result<std::string>> get_profile_vault_key_ref(std::string profile_id) const;
  // The newest profile of the tenant. Error "No profile found for tenant".
  Task<Result<std::string>> find_profile_by_tenant(std::string tenant_id) const;
  // Default profile first, then by display name.
  Task<Result<std::vector<ProfileRow>>> list_profile_rows() const;

  // Inserts the profile, active and default, in one transaction with clearing the former
  // default. When the insert fails nothing changes, and the credential stored under the
  // new vault reference is removed (unless another profile holds that reference), so a
  // failed connection leaves no orphaned API key behind.
  Task<Result<void>> create_profile(NewProfile p) const;
  // INSERT OR IGNORE on (profile_id, quorvik_entity_id). Gives the id of the row that now
  // holds the entity (the existing row's id when it was already there); a failure is
  // logged ("Failed to insert entity {}: {}") and gives absent.
  Task<std::optional<std::string>> insert_entity(NewEntity e) const;
  // The default active profile's id; absent for none and on any failure.
  Task<std::optional<std::string>> get_default_profile_id() const;
  Task<Result<void>> rename_profile(std::string profile_id, std::string display_name, std::string now) const;
  // In one transaction, and only for an existing active profile (else "Profile not found
  // or not active" and nothing changes): clears every default flag, then sets this one.
  Task<Result<void>> set_default_profile(std::string profile_id, std::string now) const;
  // In one transaction: the profile inactive and not default, and its folders inactive.
  Task<Result<void>> deactivate_profile(std::string profile_id, std::string now) const;

 private:
  DatabasePtr db_;
};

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
  // Error "Failed to get folder auto-post config".
  Task<Result<FolderAutoPostConfig>> get_folder_auto_post_config(std::string folder_id) const;
  // Absent for a NULL bank account. Error "Failed to get bank_account_id from folder config".
  Task<Result<std::optional<std::string>>> get_folder_bank_account_id(std::string folder_id) const;
  // Error "Folder not found or not active".
  Task<Result<ActiveFolderPath>> get_active_folder_path(std::string folder_id) const;
  // Active folders in mode 'realtime', in the database's order.
  Task<Result<std::vector<RealtimeFolder>>> list_realtime_folders() const;
  // Gives the folder's id: f.id, or the id of a row of the same profile and path that was
  // removed with its history kept, which comes back with f's values.
  Task<Result<std::string>> create_folder(NewFolder f) const;
  Task<Result<void>> update_folder_threshold(std::string folder_id, double threshold, std::string now) const;
  // With clear_history the folder's history rows and then its row are deleted (the cascade
  // takes its parked files). Without it the row stays, inactive and marked removed at
  // `now`, so its history rows and their fingerprints stay; its parked files are deleted.
  // A removed row is left out of every list, look-up and update here.
  Task<Result<void>> delete_folder(std::string folder_id, bool clear_history, std::string now) const;
  // files_processed + 1 and last_sync_at; a failure is logged and not passed on.
  Task<void> count_processed_file(std::string folder_id, std::string now) const;
  Task<void> increment_files_processed(std::string folder_id, std::string now) const {
    return count_processed_file(std::move(folder_id), std::move(now));
  }

  // The folder that takes a file: an active folder whose path is the file's directory
  // (exactly, then with '\' read as '/'), else the deepest active folder that watches
  // sub-folders and whose path, followed by '/', begins the file's path (an exact,
  // case-sensitive prefix). Stored paths match with or without trailing '/'. Absent when
  // none matches; never fails.
  Task<std::optional<std::string>> find_folder_for_file(std::string file_path) const;
  // Active scheduled folders with an interval; a failed query is logged and gives none.
  Task<std::vector<ScheduledFolder>> list_scheduled_folders() const;
  // Errors "Failed to prepare folder query" and "Failed to query folders" (cause
  // attached); a row that cannot be read ends the list with the database's error.
  Task<Result<std::vector<std::string>>> list_active_folder_ids() const;

 private:
  DatabasePtr db_;
};

// A row that a crash or a stop left 'pending' before anything was sent for it.
struct InterruptedEntry {
  std::string id;
  std::string folder_id;
  std::string file_path;
  std::string file_name;
  std::string file_hash;
  std::string file_extension;
  int64_t file_size = 0;
  std::string classified_as;
  double classification_confidence = 0;
  std::string classification_source;
};

// What the start-up settled of uploads sent whose replies never came back.
struct LostReplies {
  std::vector<std::string> file_names;   // of the rows marked 'error'
  std::vector<std::string> queue_copies;  // file paths of the queue items deleted with them
};

// A history row as the retry of a parked file sees it.
struct HashEntry {
  std::string id;
  std::string status;
  bool upload_sent = false;       // uploaded_at is set
  bool result_stored = false;     // extraction_completed_at is set
};

class HistoryRepository {
 public:
  explicit HistoryRepository(DatabasePtr db) : db_(std::move(db)) {}

  // Error "Failed to insert sync history entry" with the database error as its cause.
  Task<Result<void>> insert_history_entry(NewHistoryEntry e) const;
  // The same insert, and in the same commit the file counted in its folder
  // (files_processed + 1, last_sync_at = detected_at); a failed count is logged and does
  // not undo the row.
  Task<Result<void>> insert_counted_history_entry(NewHistoryEntry e) const;

  // The progress updates never fail their caller: a failure is logged as a warning.
  Task<void> update_classification(std::string entry_id, std::string document_type, double confidence,
                                   std::string source) const;
  // The result writers below change a row only while it is still 'pending', so a user's
  // decision (or any final state) is never overwritten by a late result; each answers
  // whether the row took the result. `settles`: the offline-queue item whose retry this
  // result ends, deleted in the same transaction (its spool copy is the caller's).
  // Absent values are written as NULL; extraction_completed_at gets `now`, and so does
  // uploaded_at unless the upload's sending was already recorded. `flags`, when given, are
  // written in the same commit as the result.
  Task<bool> store_extraction_result(std::string entry_id, std::optional<std::string> vendor_name,
                                     std::optional<double> amount, std::optional<std::string> invoice_date,
                                     std::optional<std::string> invoice_number, double overall_confidence,
                                     std::string now, std::optional<std::string> settles = std::nullopt,
                                     std::optional<AnomalyFlags> flags = std::nullopt) const;
  Task<void> update_anomaly_flags(std::string entry_id, AnomalyFlags flags) const;
  // `vendor`, when given, is folded into its running average in the same commit, only
  // when the row took the result.
  Task<bool> mark_auto_posted(std::string entry_id, std::string quorvik_entry_id, std::string entry_type,
                              std::string now, std::optional<VendorInvoice> vendor = std::nullopt) const;
  Task<bool> mark_bank_imported(std::string entry_id, std::string quorvik_entry_id, std::string now,
                                std::optional<std::string> settles = std::nullopt) const;
  // Leaves the status as it is.
  Task<void> set_entry_error_message(std::string entry_id, std::string message) const;
  // Status 'error' with the message, for a row still 'pending'.
  Task<bool> mark_entry_error(std::string entry_id, std::string message) const;

  // Records, before a document is sent to be created at the service (extraction or bank
  // import), that it is being sent: a row found after a crash with the sending recorded
  // and no result is never sent again blindly. False (nothing sent then) when the row is
  // no longer 'pending' or cannot be written.
  Task<bool> mark_upload_sent(std::string entry_id, std::string now) const;
  // The call failed with no document created: the row may be sent again later.
  Task<void> clear_upload_sent(std::string entry_id) const;
  // Start-up, before anything is sent: every 'pending' row whose upload was sent but whose
  // result never came back is marked 'error' with `message` (the service may hold the
  // document: the user decides, nothing re-sends it), and the queue items of those files
  // go, all in one transaction.
  Task<Result<LostReplies>> settle_lost_replies(std::string message) const;
  // Start-up, before anything is taken: the 'pending' rows with no upload sent, no result,
  // no queue item, and not waiting for the user with `review_message`, oldest first.
  Task<Result<std::vector<InterruptedEntry>>> list_interrupted_entries(std::string review_message) const;

  // Whether the row is still 'pending' (false when it is gone or cannot be read).
  Task<bool> is_entry_pending(std::string entry_id) const;
  // The history row a parked file belongs to: its 'pending' row when it has one, else its
  // newest row; absent when none holds the fingerprint or on failure.
  Task<std::optional<HashEntry>> find_entry_for_hash(std::string file_hash) const;

  // Rows with status 'pending' over all profiles; 0 on failure.
  Task<uint32_t> count_pending_entries() const;
  // One 'pending' row of that fingerprint; absent for none and on failure.
  Task<std::optional<std::string>> find_pending_entry_by_hash(std::string file_hash) const;
  // The database's error as it is (no_rows_error() for an unknown id); callers map it
  // with map_entry_not_found.
  Task<Result<EntryFile>> get_entry_file(std::string entry_id) const;
  // The whole row as a JSON object; errors already mapped with map_entry_not_found.
  Task<Result<Json>> get_entry(std::string entry_id) const;

  // One page and its total under one hold of the lock. A failed list prepare gives the
  // database's error; unreadable rows are left out.
  Task<Result<QueueRows>> list_queue_page(QueueQuery q) const;
  Task<Result<HistoryRows>> list_history_page(HistoryQuery q) const;

  // The whole filtered history as CSV text (header line first, every line ends with LF),
  // newest detected first; the database's error at the first failure, no partial text.
  // Runs on `pool` over a reader connection of its own (Database::open_reader): one
  // snapshot, and the database lock is never taken, so no other statement waits for it.
  Task<Result<std::string>> build_history_csv(asio::thread_pool& pool, std::optional<std::string> profile_id,
                                              std::optional<std::string> status,
                                              std::optional<std::string> from_date,
                                              std::optional<std::string> to_date) const;

 private:
  DatabasePtr db_;
};

class SettingsRepository {
 public:
  explicit SettingsRepository(DatabasePtr db) : db_(std::move(db)) {}

  // Global settings, overlaid by the profile's own when a profile id is given. A value
  // that is not valid JSON is given as a JSON string of the stored text.
  Task<Result<Json>> read_settings(std::optional<std::string> profile_id) const;
  // `value_json` is the compact JSON text to store. One row per (profile, key); the
  // global scope keeps one row per key too.
  Task<Result<void>> write_setting(std::optional<std::string> profile_id, std::string key, std::string value_json,
                                   std::string now) const;

  const DatabasePtr& database() const { return db_; }

 private:
  DatabasePtr db_;
};

// Archives that could not be unpacked, by fingerprint, so the same bytes are not
// unpacked again; new content has a new fingerprint and is tried afresh.
class FailedArchiveRepository {
 public:
  explicit FailedArchiveRepository(DatabasePtr db) : db_(std::move(db)) {}

  // The message the archive failed with; absent when it never failed (or on a failed
  // query, logged, so the archive is tried).
  Task<std::optional<std::string>> find_failure(std::string file_hash) const;
  // Failures are logged, never passed on.
  Task<void> remember_failure(std::string file_hash, std::string message, std::string now) const;

 private:
  DatabasePtr db_;
};

class VendorAverageRepository {
 public:
  explicit VendorAverageRepository(DatabasePtr db) : db_(std::move(db)) {}

  // Absent when the vendor has no row yet.
  Task<Result<std::optional<double>>> get_vendor_average(std::string profile_id, std::string entity_id,
                                                         std::string vendor_name) const;
  // Folds one invoice into the vendor's running average (count, total, total / count) under
  // one hold of the lock. Failures are logged, never passed on.
  Task<void> update_vendor_average(std::string profile_id, std::string entity_id, std::string vendor_name,
                                   double amount, std::optional<std::string> invoice_date) const;

 private:
  DatabasePtr db_;
};

}  // namespace quorvik
