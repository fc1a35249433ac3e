#pragma once
// The sync_history table: the entries, the review queue and history pages (the rules of
// every repository: db/statements.h). The CSV export of the history is db/history_csv.h.

#include "db/database.h"
#include "db/vendor_average_repository.h"
#include "platform/runtime.h"
#include "util/json.h"
#include "util/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvik {

// Where a document unpacked from an archive comes from: the archive as it was when it was
// unpacked and the entry's name in it. The document's own copy has a new path at every
// pass over the archive; this is what stays the same while the archive does.
struct ArchiveEntryOrigin {
  std::filesystem::path archive_path;
  int64_t archive_size = 0;
  std::optional<int64_t> archive_modified_ns;  // nanoseconds since the epoch; nullopt when unknown
  std::string entry_name;
};

// The archive's path as its rows hold it: the lexically normal path as text, so one
// archive is one text however a pass spelt its folder.
std::string archive_path_text(const std::filesystem::path& archive_path);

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
  // The file's modification time when the row is made, nanoseconds since the epoch.
  std::optional<int64_t> file_modified_ns;
  // Set for a document unpacked from an archive.
  std::optional<ArchiveEntryOrigin> archive_entry = std::nullopt;
};

// A row whose upload the service may hold with no result on record ("reply lost"): its
// file's bytes count as seen at its own path and modification time only (an archive's
// entry: in its own archive, unchanged), and the same bytes taken again elsewhere go out
// flagged as a possible duplicate.
inline constexpr std::string_view REPLY_LOST_ROW =
    "status = 'error' AND uploaded_at IS NOT NULL AND extraction_completed_at IS NULL";

// The text of a row flagged as a possible duplicate once its extraction is in: what the
// user finds in the history beside the flag.
inline constexpr const char* POSSIBLE_DUPLICATE_MESSAGE =
    "Possible duplicate: this file was sent again because the reply to an earlier upload of it was lost. If the "
    "workspace already has this document, delete this copy.";

// What an error ending writes beside the status and the message.
struct ErrorEnding {
  // The offline queue item the ending settles, deleted in the same transaction.
  std::optional<std::string> settles{};
  // For a row whose document may be at the service though its last upload was not: the
  // row keeps an upload time, so it counts as "reply lost" (REPLY_LOST_ROW).
  std::optional<std::string> sent_at{};
  // The service's status when it says why, as REFUSED_FOR_SIZE_CODE.
  std::optional<int64_t> error_code{};
};

// A file the service refused for its size: its path, size and modification time then.
struct RefusedFile {
  std::string file_path;
  int64_t file_size = 0;
  std::optional<int64_t> modified_ns;  // unknown for rows from before times were kept
};

// The error code of a row the service refused for its size (HTTP 413): the file is not
// taken again while its path, size and modification time stay as they were (an archive's
// entry: while its archive does).
inline constexpr int64_t REFUSED_FOR_SIZE_CODE = 413;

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

// Row readers (the current row of a stepped statement; columns by position).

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

// "WHERE " and the conditions joined by AND; "" for none. The filter of the pages, their
// counts and the CSV export.
std::string where_clause(const std::vector<std::string>& conditions);

// Binds `params` as ?1, ?2, … (as many as the statement has) and reads the first column
// of the first row as an integer.
Result<int64_t> count_with(Statement& st, const std::vector<std::string>& params);

// ---------------------------------------------------------------------------------------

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
  std::vector<std::string> resent;        // file names of the rows to be sent again, flagged
};

struct EntryStanding {
  bool pending = false;
  bool possible_duplicate = true;
};

// The file of one history row, and whether the row still waits for review: 'pending', in a
// folder that has not been removed.
struct RowFile {
  std::string file_path;
  bool waits_for_review = false;
};

// The file paths of the rows that wait for review, of one folder or of one profile when
// given; for a caller that already holds the database lock.
Result<std::vector<std::string>> list_review_file_paths_on(Connection& c, std::optional<std::string> folder_id,
                                                           std::optional<std::string> profile_id);

// A history row as the retry of a parked file sees it.
struct HashEntry {
  std::string id;
  std::string status;
  bool upload_sent = false;       // uploaded_at is set
  bool result_stored = false;     // extraction_completed_at is set
  bool delivered = false;         // delivered_at is set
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
  // whether the row took the result (false: a decision came first), or the database's
  // error when the write failed: a failure, never a decision. `settles`: the
  // offline-queue item whose retry this result ends, deleted in the same transaction (its
  // spool copy is the caller's).
  // Absent values are written as NULL; extraction_completed_at gets `now`, and so does
  // uploaded_at unless the upload's sending was already recorded. `flags`, when given, are
  // written in the same commit as the result. A row flagged as a possible duplicate gets
  // POSSIBLE_DUPLICATE_MESSAGE before any message it held.
  Task<Result<bool>> store_extraction_result(std::string entry_id, std::optional<std::string> vendor_name,
                                     std::optional<double> amount, std::optional<std::string> invoice_date,
                                     std::optional<std::string> invoice_number, double overall_confidence,
                                     std::string now, std::optional<std::string> settles = std::nullopt,
                                     std::optional<AnomalyFlags> flags = std::nullopt) const;
  Task<void> update_anomaly_flags(std::string entry_id, AnomalyFlags flags) const;
  // `vendor`, when given, is folded into its running average in the same commit, only
  // when the row took the result.
  Task<Result<bool>> mark_auto_posted(std::string entry_id, std::string quorvik_entry_id, std::string entry_type,
                              std::string now, std::optional<VendorInvoice> vendor = std::nullopt) const;
  Task<Result<bool>> mark_bank_imported(std::string entry_id, std::string quorvik_entry_id, std::string now,
                                std::optional<std::string> settles = std::nullopt) const;
  // Leaves the status as it is.
  Task<void> set_entry_error_message(std::string entry_id, std::string message) const;
  // Status 'error' with the message, for a row still 'pending', with what `ending` adds.
  Task<Result<bool>> mark_entry_error(std::string entry_id, std::string message, ErrorEnding ending = {}) const;
  // The fingerprint and size of the bytes that were actually sent for the row, and the
  // file's modification time once they were read.
  Task<void> update_file_content(std::string entry_id, std::string file_hash, int64_t file_size,
                                 std::optional<int64_t> file_modified_ns) const;

  // Records, before a document is sent to be created at the service (extraction or bank
  // import), that it is being sent: a row found after a crash with the sending recorded
  // and no result is never sent again blindly. False (nothing sent then) when the row is
  // no longer 'pending'; the database's error (nothing sent either) when it cannot be
  // written.
  Task<Result<bool>> mark_upload_sent(std::string entry_id, std::string now) const;
  // Records, once the service acknowledged every byte of the upload and before its reply
  // is awaited, that it holds the whole document.
  Task<void> mark_upload_delivered(std::string entry_id, std::string now) const;
  // The call failed with nothing whole at the service: the row may be sent again later.
  Task<void> clear_upload_sent(std::string entry_id) const;
  // The service dropped the upload before any reply byte: the row is flagged as a possible
  // duplicate and may be sent once more. False when it was flagged already (a second
  // doubt: it is not sent again) or is no longer 'pending'; the database's error when it
  // cannot be written.
  Task<Result<bool>> flag_for_resend(std::string entry_id) const;
  // Start-up, before anything is sent, for every 'pending' row whose upload began but
  // whose result never came back, in one transaction: one that reached the service whole
  // (or a bank statement, never imported twice on a doubt) is marked 'error' with
  // `message` (the service may hold the document: the user decides, nothing re-sends it)
  // and the queue items of those files go; one that only began is flagged as a possible
  // duplicate and left to be sent again.
  Task<Result<LostReplies>> settle_lost_replies(std::string message) const;
  // Of these rows, each still 'pending' whose upload was sent but whose result is not
  // stored is marked 'error' with `message`, in one commit.
  Task<Result<void>> settle_unrecorded_results(std::vector<std::string> entry_ids, std::string message) const;
  // Start-up, before anything is taken: the 'pending' rows with no upload sent, no result,
  // no queue item, and not waiting for the user with `review_message`, oldest first.
  Task<Result<std::vector<InterruptedEntry>>> list_interrupted_entries(std::string review_message) const;

  // Whether the row is still 'pending' and whether it is flagged as a possible duplicate,
  // read together before an auto-post. A row that is gone is neither pending nor clear of
  // doubt; the database's error when it cannot be read.
  Task<Result<EntryStanding>> read_entry_standing(std::string entry_id) const;
  // Whether the row is flagged and no other row keeps the doubt of its bytes (a "reply
  // lost" row, which flags every later row of them): a plain error ending would then
  // forget that the service may hold them. True when it cannot be read.
  Task<bool> holds_the_only_doubt(std::string entry_id) const;
  // The history row a parked file belongs to: its 'pending' row when it has one, else its
  // newest row; absent when none holds the fingerprint or on failure.
  Task<std::optional<HashEntry>> find_entry_for_hash(std::string file_hash) const;

  // list_review_file_paths_on under the lock.
  Task<Result<std::vector<std::string>>> list_review_file_paths(std::optional<std::string> folder_id = std::nullopt,
                                                                std::optional<std::string> profile_id = std::nullopt) const;
  // The paths of the rows that wait for review and name documents kept from archives
  // (ARCHIVED_PATH_GLOB), read through the index of those rows alone.
  Task<Result<std::vector<std::string>>> list_archived_review_paths() const;
  // The files of the rows that hold this fingerprint; none on failure (logged).
  Task<std::vector<RowFile>> list_files_of_hash(std::string file_hash) const;
  // The files of the folder the service refused for their size (REFUSED_FOR_SIZE_CODE),
  // as their rows saw them; none on failure (logged: the files are then taken again).
  Task<std::vector<RefusedFile>> list_refused_for_size(std::string folder_id) const;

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
  // Runs on `pool` over the database's reader connection (Database::take_reader): one
  // snapshot, and the database lock is never taken, so no other statement waits for it.
  // Built in db/history_csv.cpp.
  Task<Result<std::string>> build_history_csv(asio::thread_pool& pool, std::optional<std::string> profile_id,
                                              std::optional<std::string> status,
                                              std::optional<std::string> from_date,
                                              std::optional<std::string> to_date) const;

 private:
  DatabasePtr db_;
};

}  // namespace quorvik
