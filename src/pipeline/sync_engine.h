#pragma once
// The one object that carries the document pipeline: each admitted, fingerprinted file
// becomes a history row, is told to the page, is classified by the service when the
// local guess is weak, and is imported as a bank statement or extracted, flagged and
// possibly auto-posted. Files that cannot reach the service wait in the offline queue.
//
// Shared by every task (processing loop, folder sync, drain, scheduler, commands); its
// database work goes through the one database lock, never held across a service call.

#include "api/api_client.h"
#include "pipeline/classifier.h"
#include "db/database.h"
#include "db/folder_repository.h"
#include "db/history_repository.h"
#include "db/profile_repository.h"
#include "db/vendor_average_repository.h"
#include "pipeline/offline_queue.h"
#include "platform/async_mutex.h"
#include "platform/clock.h"
#include "platform/processing_window.h"
#include "platform/runtime.h"
#include "platform/shutdown.h"
#include "pipeline/sync_status.h"
#include "util/result.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorvik {

class ApiError;
struct ExtractionResponse;
class AuthProvider;
class CircuitBreaker;
class EventEmitter;

inline constexpr double SERVICE_CLASSIFICATION_BELOW = 0.8;
inline constexpr const char* FILE_DETECTED_EVENT = "file-detected";
inline constexpr const char* ENTRY_UPDATED_EVENT = "entry-updated";
inline constexpr const char* CONNECTION_STATUS_EVENT = "connection-status";
// A bank statement of a folder without a bank account waits for the user with this.
inline constexpr const char* NO_BANK_ACCOUNT_MESSAGE =
    "No bank account linked to this folder. Configure a bank account in folder settings.";
// A file refused because the agent is stopping: its row (when it has one) stays 'pending'
// with nothing sent, and the next start takes it, as a file saved while the agent was
// stopped.
inline constexpr const char* STOPPING_MESSAGE = "The agent is stopping: the file is taken at the next start";
inline bool is_stopping_refusal(const Error& e) { return e.message == STOPPING_MESSAGE; }
// A row whose upload reached the service whole but whose reply never came or could not be
// read (a time-out, a stop or a kill meanwhile, a broken reply, a second drop): the service
// may have made the document, so nothing sends it again unasked.
inline constexpr const char* UPLOAD_REPLY_LOST_MESSAGE =
    "The upload reached the service but its reply was lost: the service may already hold this document. Check "
    "the workspace; if the document is not there, add the file again and it will be sent and marked as a possible "
    "duplicate.";

// A file whose row could not be written (a full disk, a read-only or failing database),
// with the database's text; told to the page, and the file is taken again later.
inline constexpr const char* UNRECORDED_MESSAGE = "The file could not be recorded in the local database: {}";
// A file whose row was written but whose commit could not be flushed to the disk, with the
// system's text: nothing was sent on a record that may not survive a power cut, and the
// file is taken again from its row.
inline constexpr const char* UNFLUSHED_MESSAGE =
    "The file was recorded, but the local database could not flush the record to disk ({}); the file is taken again";
// A file that could not be read to be fingerprinted (gone, or no longer a regular file),
// with the system's own reason; it has no row.
inline constexpr const char* UNREADABLE_FILE_MESSAGE = "The file could not be read: {}";
// The row of a file the service refused for its size: the service's own text first, as
// the row held it before, then the size and what brings the file to the service.
inline constexpr const char* REFUSED_FOR_SIZE_MESSAGE =
    "{}: the service refused this file for its size ({}). It is not sent again until the file changes: save a "
    "smaller version (fewer pages, or scanned at a lower resolution) and it is sent.";
// A row sent whose result came back but could not be stored: the service holds the
// document, so it is not sent again.
inline constexpr const char* RESULT_NOT_RECORDED_MESSAGE =
    "The service answered but its result could not be recorded: the service may already hold this document. Check "
    "the workspace before adding the file again.";

// An auto-post sent with no usable reply, or refused because it is already done: the
// entry waits for review with this reason, and the row's message says why.
inline constexpr const char* AUTO_POST_MAY_BE_DONE_REASON = "auto_post_may_be_done";
inline constexpr const char* AUTO_POST_MAY_BE_DONE_MESSAGE =
    "The invoice may already be posted: check it in the workspace before posting it";

inline constexpr size_t ARCHIVES_UNPACKED_AT_ONCE = 2;

// Tells the page that a file's row ended in 'error' with `message` (a file with no row
// has an id of its own here): the one form in which the page hears of a failed file.
void tell_error_ending(const std::shared_ptr<EventEmitter>& emitter, const std::string& entry_id,
                       const std::string& file_name, const std::string& message);

// The counts of one folder sync.
struct SyncResult {
  uint32_t processed = 0;
  uint32_t posted = 0;
  uint32_t queued = 0;
  uint32_t errors = 0;
  uint32_t skipped_duplicates = 0;
};

struct ProfileCredentials {
  std::string base_url;       // the profile's quorvik_url as stored
  std::string authorization;  // "Bearer " followed by the API key
};

// One file handed to process_file.
struct FileToProcess {
  std::string folder_id;
  std::filesystem::path file_path;
  std::string file_name;
  std::string file_hash;  // 64 lower-case hex digits
  uint64_t file_size = 0;
  std::string file_extension;
  LocalClassification classification;
  // For a document unpacked from an archive: where it came from. Its archive is also the
  // path that brings it back should it have to be taken again.
  std::optional<ArchiveEntryOrigin> archive_entry;
};

// A file found on disk, ready for process_file but for its folder: its size (0 when it
// cannot be read) and local classification, both read on the blocking pool `pool`.
Task<FileToProcess> describe_file(asio::thread_pool& pool, std::filesystem::path path, std::string name,
                                  std::string hash, std::string extension);

// The facts of one file that the failure handler and the offline queue need.
struct ParkedFileFacts {
  std::string entry_id;
  std::string folder_id;
  std::string profile_id;
  std::filesystem::path file_path;
  std::string file_hash;
  std::string file_name;
  std::string file_extension;
  std::string document_type;
  int64_t file_size = 0;
};

// A file's path held by one pass over it: a second pass waits for the first to end.
using PathHold = AsyncKeyedMutex<std::string>::Guard;

// A fingerprint held by one taker while it processes the file, with the file's path when
// it was claimed through it; both released when the claim goes, the fingerprint first.
// Move-only.
class FileClaim {
 public:
  FileClaim(FileClaim&& o) noexcept
      : set_(std::move(o.set_)), hash_(std::move(o.hash_)), path_hold_(std::move(o.path_hold_)) {}
  FileClaim& operator=(FileClaim&&) = delete;
  FileClaim(const FileClaim&) = delete;
  ~FileClaim();
  const std::string& hash() const { return hash_; }

  struct InFlight {
    std::mutex m;
    std::unordered_set<std::string> hashes;
    // Paths refused because their fingerprint was held, by fingerprint, and those whose
    // holder has gone since: the file may have moved there while the holder could no
    // longer find it.
    std::unordered_map<std::string, std::vector<std::filesystem::path>> refused;
    std::vector<std::filesystem::path> released;
  };

 private:
  friend class SyncEngine;
  FileClaim(std::shared_ptr<InFlight> set, std::string hash) : set_(std::move(set)), hash_(std::move(hash)) {}
  std::shared_ptr<InFlight> set_;
  std::string hash_;
  PathHold path_hold_;
};

class SyncEngine {
 public:
  SyncEngine(DatabasePtr db, std::shared_ptr<ApiClient> api_client, std::shared_ptr<AuthProvider> auth_provider,
             std::shared_ptr<OfflineQueue> offline_queue, std::shared_ptr<CircuitBreaker> circuit_breaker,
             std::shared_ptr<Clock> clock = system_clock(), asio::thread_pool* blocking_pool = nullptr,
             std::filesystem::path data_dir = {}, std::shared_ptr<Shutdown> shutdown = nullptr);
  ~SyncEngine();
  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  // --- Who processes a file -------------------------------------------------------------
  // Every taker of a file (processing loop, folder sync, scheduler, drain) holds a claim on
  // its fingerprint while it checks and processes it. A fingerprint already held is, for
  // the second taker, a duplicate.
  std::optional<FileClaim> claim_file(const std::string& file_hash);
  // Holds the path for one pass over the file there, waiting while an earlier pass over it
  // is still in flight. That pass may yet record other bytes than it fingerprinted (the
  // file changed before it was sent), so only once it has ended can a later pass tell
  // what is new at the path.
  // `seat`: the file's place in the window, given back while it waits.
  Task<PathHold> hold_path(std::filesystem::path file_path, ProcessingWindow::Seat seat = {});
  // hold_path, claim_file, then the history's duplicate check; nullopt when either says
  // "seen". The claim keeps the path held. A pass that had to wait for the path
  // fingerprints the file again: the claim's hash() is what it holds now, and what the
  // caller takes on with it.
  // `held_elsewhere`, when given, is set when the fingerprint was held by another pass
  // (not seen in the history): the path is then kept, and handed to
  // take_unwritten_files once that pass's claim goes, so a file moved while its first
  // pass still ran is taken at its new path (the history says whether it is new there).
  // `in_archive`: the entry of an archive the file was unpacked from (is_duplicate).
  Task<std::optional<FileClaim>> claim_new_file(std::string file_hash, std::filesystem::path file_path,
                                                ProcessingWindow::Seat seat = {}, bool* held_elsewhere = nullptr,
                                                std::optional<ArchiveEntryOrigin> in_archive = std::nullopt);
  bool is_in_flight(const std::string& file_hash) const;

  // --- The pipeline ---------------------------------------------------------------------
  // The whole per-file processing. Success means the file reached an ending (parked and
  // review included); an error names the step that stopped it. The caller holds the
  // file's claim.
  Task<Result<void>> process_file(std::shared_ptr<EventEmitter> emitter, FileToProcess file);

  // The drain's retry of one due queue item whose file exists; the caller holds the
  // file's claim. With the file's 'pending' history row still there, the steps after the
  // history insert run for that row (service classification when weak, bank import or
  // extraction, flags, auto-post, "entry-updated"); without one, the whole process_file.
  // Success: the item is done. Failure (a lost connection, an expired key, unreadable
  // routing or credentials, or a failed process_file): the drain counts a failed attempt
  // and backs off. A retried item is never parked a second time.
  Task<Result<void>> retry_offline_item(std::shared_ptr<EventEmitter> emitter, OfflineQueueItem item);
  // Whether a due item is left for a later pass: its row keeps the only doubt of its bytes
  // (the service dropped an upload of it unanswered, so a copy may be there) and the
  // service has not answered a call since that drop (since the start, for a drop of an
  // earlier run). Its second copy goes only to a service that answers again.
  Task<bool> waits_for_answer(OfflineQueueItem item);

  // Finishes a row that a crash or a stop left 'pending' with nothing sent for it yet (no
  // result, no queue item): once its file still holds the fingerprinted bytes, the steps
  // after the history insert run for that row, parking included. A file that is gone or
  // changed marks the row 'error' with the reason. The caller holds the file's claim.
  Task<Result<void>> finish_interrupted_entry(std::shared_ptr<EventEmitter> emitter, InterruptedEntry row);

  // Base URL and Authorization value of an active profile. Errors "Profile not found or
  // not active" and "Failed to get auth header from vault" (causes attached).
  Task<Result<ProfileCredentials>> get_profile_credentials(std::string profile_id);

  // Parks a file in the offline queue ("oq-" + UUID id, due at once): a private copy of
  // its bytes goes into the spool first, and the item names the copy. A file whose bytes
  // are no longer those fingerprinted is not parked (SPOOL_CHANGED_MESSAGE).
  Task<Result<void>> enqueue_offline(ParkedFileFacts facts);

  // What a failed service call does to the file, by the error's kind. Success, or the
  // failure of parking the file.
  Task<Result<void>> handle_api_failure(std::shared_ptr<EventEmitter> emitter, const ApiError& error,
                                        ParkedFileFacts facts);

  // --- Files that left no row ------------------------------------------------------------
  // A file that could not be fingerprinted (it went, or is no longer a regular file):
  // logged, and told to the page with the failure's own cause.
  void fingerprint_failed(const std::shared_ptr<EventEmitter>& emitter, const std::string& file_name,
                          const Error& failure);
  // A file whose history row could not be written (a full disk, a read-only database) has
  // nothing on record that would bring it back, so the engine keeps its path (its
  // archive's, for an unpacked entry) until the processing loop takes it to try again;
  // so too a path refused while its fingerprint was held, once the holder has gone.
  std::vector<std::filesystem::path> take_unwritten_files();
  // Keeps a file the database failed for before its row (its folder could not be read)
  // for take_unwritten_files.
  void take_again_later(std::filesystem::path file);
  // Rows a later write failed for (the "sent" mark, a result, an error status): each is
  // taken again by its row. A row with nothing sent comes back to be finished (as a row
  // a stop interrupted); a row sent whose result could not be stored ends 'error' with
  // RESULT_NOT_RECORDED_MESSAGE. Rows that cannot be read or settled now wait for the
  // next call.
  Task<std::vector<InterruptedEntry>> take_unfinished_entries();

  // --- Sync status (written by sync runs, read by the status command) --------------------
  SyncStatusBoard& sync_status() { return sync_status_; }

  // --- The processing window ---------------------------------------------------------------
  // Every pass hands its files to the one window (FILES_IN_FLIGHT wide), so passes side by
  // side take turns and never hold more files in progress than it.
  ProcessingWindow& window() { return window_; }
  // No file is in the window, and none holds its path or waits for it.
  bool idle() const { return window_.in_flight() == 0 && path_holds_.idle(); }
  // Archives being unpacked and handed to the window at once: bounds the disk their
  // unpacked entries take.
  AsyncSemaphore& archive_lane() { return archive_lane_; }

  // --- The stop ----------------------------------------------------------------------------
  // Every pass looks at it between files; a file it refuses is not parked or failed.
  Shutdown& shutdown() const { return *shutdown_; }
  bool stopping() const { return shutdown_->stopping(); }

  // --- The shared parts, for the tasks that reach them through the engine ----------------
  const DatabasePtr& database() const { return db_; }
  const std::shared_ptr<ApiClient>& api_client() const { return api_client_; }
  const std::shared_ptr<AuthProvider>& auth_provider() const { return auth_provider_; }
  const std::shared_ptr<OfflineQueue>& offline_queue() const { return offline_queue_; }
  const std::shared_ptr<CircuitBreaker>& circuit_breaker() const { return circuit_breaker_; }
  const std::shared_ptr<Clock>& clock() const { return clock_; }
  // The private data folder, where archives are unpacked; empty when the engine has none
  // (then no archive is unpacked).
  const std::filesystem::path& data_dir() const { return data_dir_; }
  FolderRepository& folder_repo() const { return *folder_repo_; }
  HistoryRepository& history_repo() const { return *history_repo_; }
  ProfileRepository& profile_repo() const { return *profile_repo_; }
  VendorAverageRepository& vendor_average_repo() const { return *vendor_average_repo_; }

 private:
  struct Entry;  // the working values of one file, shared by the steps after the insert
  // `retry_of`: the queue item whose retry this is. Then nothing is parked again (a lost
  // connection or an expired key fails the retry instead, so the item backs off), and the
  // result settles the item in the same transaction.
  Task<Result<void>> run_process_file(std::shared_ptr<EventEmitter> emitter, FileToProcess file,
                                      std::optional<std::string> retry_of);
  Task<Result<void>> continue_after_insert(std::shared_ptr<EventEmitter> emitter, std::shared_ptr<Entry> entry);
  Task<Result<void>> process_after_insert(std::shared_ptr<EventEmitter> emitter, std::shared_ptr<Entry> entry);
  Task<Result<void>> import_statement(std::shared_ptr<EventEmitter> emitter, std::shared_ptr<Entry> entry);
  Task<Result<void>> extract_and_decide(std::shared_ptr<EventEmitter> emitter, std::shared_ptr<Entry> entry);
  Task<void> take_sent_content(Entry& entry, std::string sent_sha256, uint64_t sent_bytes);
  Task<Result<void>> upload_failure(std::shared_ptr<EventEmitter> emitter, const ApiError& error,
                                    std::shared_ptr<Entry> entry, bool may_resend);
  // The breaker's count of answers when the row's upload was dropped, and whether it has
  // moved on since (a row of an earlier run counts from the start).
  void note_drop(const std::string& entry_id);
  bool answered_since_drop(const std::string& entry_id);
  // `average`: the vendor's running average before this invoice; `flags`: those stored.
  Task<Result<void>> finish_extraction(std::shared_ptr<EventEmitter> emitter, std::shared_ptr<Entry> entry,
                                       std::shared_ptr<const ExtractionResponse> reply, std::optional<double> average,
                                       AnomalyFlags flags);
  Task<Result<void>> service_failure(std::shared_ptr<EventEmitter> emitter, const ApiError& error,
                                     std::shared_ptr<Entry> entry);
  Task<bool> begin_upload(Entry* entry);
  Result<void> withdrawn_upload(const std::shared_ptr<EventEmitter>& emitter, const Entry& entry);
  SendMarks mark_sent_hook(Entry& entry);
  Task<Result<std::filesystem::path>> spool_copy(std::filesystem::path file, std::string hash);
  Task<Result<void>> park_or_mark_error(std::shared_ptr<EventEmitter> emitter, ParkedFileFacts facts);
  // Ends a 'pending' row in 'error' with the message and tells the page; a row that had
  // ended already is left as it is; a failed write is handled as `unrecorded`.
  Task<Result<void>> end_in_error(std::shared_ptr<EventEmitter> emitter, std::string entry_id,
                                  std::string file_name, std::string message, ErrorEnding ending = {});
  Task<void> set_period_locked(std::string entry_id);
  // A step failed and left the row 'pending' for what routes it through its folder (its
  // queue item, the next start). When the folder has been removed meanwhile nothing ever
  // will: the row ends with its folder. Otherwise the failure is given back.
  Task<Result<void>> end_if_folder_removed(std::shared_ptr<EventEmitter> emitter, std::string folder_id,
                                           std::string entry_id, std::string file_name, Error failure);
  Task<Result<void>> end_with_removed_folder(std::shared_ptr<EventEmitter> emitter, std::string entry_id,
                                             std::string file_name);
  Task<bool> folder_removed(std::string folder_id);
  // A write of the file's row failed: logged and told to the page with the database's
  // text, and, when the row exists, kept to be taken again. Gives the failure to pass on.
  Error unrecorded(const std::shared_ptr<EventEmitter>& emitter, const std::string& entry_id,
                   const std::string& file_name, const Error& failure, bool row_exists);
  std::string now_text() const;

  DatabasePtr db_;
  std::shared_ptr<FolderRepository> folder_repo_;
  std::shared_ptr<HistoryRepository> history_repo_;
  std::shared_ptr<ProfileRepository> profile_repo_;
  std::shared_ptr<VendorAverageRepository> vendor_average_repo_;
  std::shared_ptr<ApiClient> api_client_;
  std::shared_ptr<AuthProvider> auth_provider_;
  std::shared_ptr<OfflineQueue> offline_queue_;
  std::shared_ptr<CircuitBreaker> circuit_breaker_;
  std::shared_ptr<Clock> clock_;
  asio::thread_pool* blocking_pool_;
  std::filesystem::path data_dir_;
  std::shared_ptr<Shutdown> shutdown_;
  ProcessingWindow window_;
  AsyncSemaphore archive_lane_{ARCHIVES_UNPACKED_AT_ONCE};
  std::shared_ptr<FileClaim::InFlight> in_flight_;
  AsyncKeyedMutex<std::string> path_holds_;

  std::mutex drops_mutex_;
  std::unordered_map<std::string, uint64_t> drops_;  // entry id to the answers counted at its drop

  std::mutex unwritten_mutex_;
  std::set<std::filesystem::path> unwritten_;
  std::set<std::string> unfinished_;  // entry ids; guarded by unwritten_mutex_

  SyncStatusBoard sync_status_;
};

using SyncEnginePtr = std::shared_ptr<SyncEngine>;

}  // namespace quorvik
