#include "pipeline/sync_engine.h"

#include "api/api_client.h"
#include "api/auth.h"
#include "pipeline/auto_post.h"
#include "api/circuit_breaker.h"
#include "db/folder_repository.h"
#include "db/history_repository.h"
#include "db/profile_repository.h"
#include "db/vendor_average_repository.h"
#include "pipeline/dedup.h"
#include "platform/disk_space.h"
#include "platform/ui.h"
#include "util/encoding.h"
#include "util/json.h"
#include "util/log.h"
#include "util/time.h"
#include "util/utf8.h"

#include "pipeline/spool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

namespace quorvik {
namespace {

auto logger() { return get_logger("quorvik_desktop_lib::sync_engine"); }
auto repo_logger() { return get_logger("quorvik_desktop_lib::db::repositories"); }

std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

// The size of the file now, 0 when it cannot be read.
int64_t current_file_size(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// The extension in its own letter case; empty when there is none or it is not text.
std::string extension_text(const std::filesystem::path& p) {
  auto name = p.filename().native();
  if (name.empty() || name == "." || name == "..") return {};
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  auto ext = name.substr(dot + 1);
  return is_valid_utf8(ext) ? ext : std::string();
}

std::string percent(double fraction) { return fmt::format("{:.0f}", fraction * 100.0); }

// The row's message for a service failure of one of the final kinds.
std::string final_failure_message(const ApiError& e) {
  if (e.kind() == ApiError::Kind::EntryRejected) {
    std::string joined;
    for (size_t i = 0; i < e.reasons().size(); ++i) joined += (i ? ", " : "") + e.reasons()[i];
    return "Validation failed: " + joined;
  }
  return e.text();
}

bool is_transient(const ApiError& e) {
  return e.kind() == ApiError::Kind::ConnectionLost || e.kind() == ApiError::Kind::AuthExpired;
}

std::vector<std::string> parse_scope(const std::string& text) {
  std::vector<std::string> scope;
  auto j = parse_json(text);
  if (!j || !j->is_array()) return {};
  for (const auto& v : *j) {
    if (!v.is_string()) return {};
    scope.push_back(v.get<std::string>());
  }
  return scope;
}

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

void emit(const std::shared_ptr<EventEmitter>& emitter, const char* event, const Json& payload) {
  if (emitter) emitter->emit(event, payload);
}

// A result write whose commit is in the file but could not be flushed to the disk stands:
// the service already holds the document, so going on sends nothing twice, and the row
// holds the result for every later read. (The writes made before a send are not taken
// so: nothing goes out ahead of a record that may not survive a power cut.)
Result<bool> as_written(Result<bool> written) {
  if (!written && is_flush_failure(written.error())) return true;
  return written;
}

}  // namespace

void tell_error_ending(const std::shared_ptr<EventEmitter>& emitter, const std::string& entry_id,
                       const std::string& file_name, const std::string& message) {
  emit(emitter, ENTRY_UPDATED_EVENT,
       Json{{"entry_id", entry_id}, {"error_message", message}, {"file_name", file_name}, {"status", "error"}});
}

// ---- claims ----

// The fingerprint goes before the path (a member, released after this body): a pass that
// waited for the path then finds the fingerprint free unless the history holds it.
FileClaim::~FileClaim() {
  if (!set_) return;
  std::lock_guard l(set_->m);
  set_->hashes.erase(hash_);
  if (auto it = set_->refused.find(hash_); it != set_->refused.end()) {
    for (auto& p : it->second) set_->released.push_back(std::move(p));
    set_->refused.erase(it);
  }
}

std::optional<FileClaim> SyncEngine::claim_file(const std::string& file_hash) {
  std::lock_guard l(in_flight_->m);
  if (!in_flight_->hashes.insert(file_hash).second) return std::nullopt;
  return FileClaim(in_flight_, file_hash);
}

bool SyncEngine::is_in_flight(const std::string& file_hash) const {
  std::lock_guard l(in_flight_->m);
  return in_flight_->hashes.count(file_hash) > 0;
}

Task<PathHold> SyncEngine::hold_path(std::filesystem::path file_path, ProcessingWindow::Seat seat) {
  // One key for one file, however the pass that found it spelt the folder's path.
  std::string key = file_path.lexically_normal().native();
  if (auto hold = path_holds_.try_lock(key)) co_return std::move(*hold);
  logger()->info("{} is still being taken by an earlier pass; this pass waits for it", path_text(file_path));
  seat.give_back();
  auto hold = co_await path_holds_.lock(std::move(key));
  co_await seat.take_again();
  co_return hold;
}

Task<std::optional<FileClaim>> SyncEngine::claim_new_file(std::string file_hash, std::filesystem::path file_path,
                                                          ProcessingWindow::Seat seat, bool* held_elsewhere,
                                                          std::optional<ArchiveEntryOrigin> in_archive) {
  auto hold = path_holds_.try_lock(file_path.lexically_normal().native());
  if (!hold) {
    hold = co_await hold_path(file_path, seat);
    // The pass this one waited for may have left other bytes at the path than this one
    // fingerprinted before it waited (it sent them, and its row says so): what this pass
    // takes is what the file holds now.
    auto job = [file_path] { return hash_file_blocking(file_path); };
    Result<std::string> now = Error("not hashed");
    if (blocking_pool_) now = co_await run_blocking(*blocking_pool_, std::move(job));
    else now = job();
    if (now) file_hash = std::move(*now);
  }
  std::optional<FileClaim> claim = claim_file(file_hash);
  // Named first: GCC 12 destroys a temporary made inside a co_await expression twice.
  const std::optional<FoundAt> found_at = FoundAt{file_path, file_modified_ns(file_path), std::move(in_archive)};
  // A fingerprint the history has settled is a duplicate whoever holds it now (two copies
  // of a known document side by side in one pass): only a holder that may yet end
  // without sending leaves this path to be looked at again.
  if (!claim && held_elsewhere && co_await is_duplicate(db_, file_hash, found_at, Seen::Settled))
    co_return std::nullopt;
  if (!claim) {
    // Refused and remembered under one hold, so the holder cannot go in between unseen.
    std::lock_guard l(in_flight_->m);
    if (in_flight_->hashes.insert(file_hash).second) claim.emplace(FileClaim(in_flight_, file_hash));
    else if (held_elsewhere) in_flight_->refused[file_hash].push_back(file_path);
  }
  if (!claim) {
    if (held_elsewhere) *held_elsewhere = true;
    co_return std::nullopt;
  }
  if (co_await is_duplicate(db_, file_hash, found_at)) co_return std::nullopt;
  claim->path_hold_ = std::move(*hold);
  co_return std::move(claim);
}

// ---- construction and status ----

struct SyncEngine::Entry {
  std::string entry_id;
  std::string folder_id;
  std::string profile_id;
  std::string entity_id;
  std::filesystem::path file_path;
  std::string file_name;
  std::string file_hash;
  std::string file_extension;
  int64_t file_size = 0;
  std::string local_type;
  double local_confidence = 0;
  bool classified_by_service = false;  // the row already holds the service's type
  ProfileCredentials credentials;
  std::string document_type;  // the type in force
  // The queue item being retried: nothing is parked again, and the result settles it.
  std::optional<std::string> retry_of;
  // The upload was withdrawn before its first byte: the row was decided meanwhile, or
  // (with `write_failure`) its "sent" mark could not be written. Set by the upload's
  // BeforeSend, read once the call has returned.
  bool withdrawn = false;
  std::optional<Error> write_failure;

  bool retrying() const { return retry_of.has_value(); }
  ParkedFileFacts facts(const std::string& type) const {
    return ParkedFileFacts{entry_id,  folder_id,      profile_id, file_path, file_hash,
                           file_name, file_extension, type,       file_size};
  }
};

SyncEngine::SyncEngine(DatabasePtr db, std::shared_ptr<ApiClient> api_client,
                       std::shared_ptr<AuthProvider> auth_provider, std::shared_ptr<OfflineQueue> offline_queue,
                       std::shared_ptr<CircuitBreaker> circuit_breaker, std::shared_ptr<Clock> clock,
                       asio::thread_pool* blocking_pool, std::filesystem::path data_dir,
                       std::shared_ptr<Shutdown> shutdown)
    : db_(db),
      folder_repo_(std::make_shared<FolderRepository>(db)),
      history_repo_(std::make_shared<HistoryRepository>(db)),
      profile_repo_(std::make_shared<ProfileRepository>(db)),
      vendor_average_repo_(std::make_shared<VendorAverageRepository>(db)),
      api_client_(std::move(api_client)),
      auth_provider_(std::move(auth_provider)),
      offline_queue_(std::move(offline_queue)),
      circuit_breaker_(std::move(circuit_breaker)),
      clock_(clock ? std::move(clock) : system_clock()),
      blocking_pool_(blocking_pool),
      data_dir_(std::move(data_dir)),
      shutdown_(shutdown ? std::move(shutdown) : std::make_shared<Shutdown>()),
      window_(FILES_IN_FLIGHT, shutdown_),
      in_flight_(std::make_shared<FileClaim::InFlight>()) {}

SyncEngine::~SyncEngine() = default;

std::string SyncEngine::now_text() const { return format_rfc3339(clock_->wall_now()); }

// ---- credentials, parking, failures ----

Task<Result<ProfileCredentials>> SyncEngine::get_profile_credentials(std::string profile_id) {
  auto profile = co_await profile_repo_->find_active_profile(profile_id);
  if (!profile) co_return std::move(profile).error();
  auto header = co_await auth_provider_->get_auth_header(profile->vault_key_ref);
  if (!header) co_return Error("Failed to get auth header from vault", std::move(header).error());
  co_return ProfileCredentials{profile->quorvik_url, std::move(*header)};
}

// The spool copy of a file about to be parked, made on the blocking pool when there is one.
Task<Result<std::filesystem::path>> SyncEngine::spool_copy(std::filesystem::path file, std::string hash) {
  auto job = [spool = offline_queue_->spool(), free = offline_queue_->free_space(), file, hash] {
    return spool_file(spool, file, hash, free);
  };
  if (!blocking_pool_) co_return job();
  co_return co_await run_blocking(*blocking_pool_, std::move(job));
}

Task<Result<void>> SyncEngine::enqueue_offline(ParkedFileFacts facts) {
  auto copy = co_await spool_copy(facts.file_path, facts.file_hash);
  if (!copy) {
    // The spool's own refusals say what the user needs to know as they stand.
    if (copy.error().message == SPOOL_CHANGED_MESSAGE || copy.error().message == SPOOL_NO_SPACE_MESSAGE)
      co_return std::move(copy).error();
    co_return Error("Failed to enqueue item", std::move(copy).error());
  }
  OfflineQueueItem item;
  item.id = "oq-" + uuid_v4();
  item.folder_config_id = facts.folder_id;
  item.profile_id = facts.profile_id;
  item.file_path = path_text(*copy);
  item.file_hash = facts.file_hash;
  item.file_name = facts.file_name;
  item.file_size_bytes = facts.file_size;
  item.file_extension = facts.file_extension;
  item.local_classification = facts.document_type;
  item.queued_at = now_text();
  auto r = co_await offline_queue_->enqueue(item);
  if (!r) {
    offline_queue_->remove_copy(*copy);
    co_return r;
  }
  logger()->debug("Enqueued {} to offline queue (entry: {})", facts.file_name, facts.entry_id);
  co_return ok_result();
}

// Parks the file; a file that cannot be parked gets its row marked 'error' with the
// reason, so no row stays 'pending' with nothing left that would ever retry it.
Task<Result<void>> SyncEngine::park_or_mark_error(std::shared_ptr<EventEmitter> emitter, ParkedFileFacts facts) {
  const std::string entry_id = facts.entry_id, file_name = facts.file_name;
  auto r = co_await enqueue_offline(std::move(facts));
  if (r) co_return r;
  // The folder went while the file was on its way: its row ends here, as the removal
  // ended the folder's other waiting rows.
  if (r.error().message == FOLDER_REMOVED_MESSAGE) co_return co_await end_with_removed_folder(emitter, entry_id, file_name);
  // A flagged row whose doubt no other row keeps is a resend after an upload the service
  // dropped unanswered: that first copy may be there. Ended in a plain error, the file
  // would count as never sent, and a later pass would send it again unflagged; it keeps
  // the doubt instead. (A file added again after a "reply lost" row ends plainly: that
  // row flags it again when a later pass takes it.)
  const bool may_be_held = co_await history_repo_->holds_the_only_doubt(entry_id);
  if (may_be_held) {
    logger()->warn("{} could not be parked ({}); the service may hold its first upload, so it is not sent again",
                   file_name, r.error().message);
    // Named first: GCC 12 destroys a temporary made inside a co_await expression twice.
    ErrorEnding doubt{.sent_at = now_text()};
    co_return co_await end_in_error(std::move(emitter), entry_id, file_name, UPLOAD_REPLY_LOST_MESSAGE,
                                    std::move(doubt));
  }
  if (auto ended = co_await end_in_error(emitter, entry_id, file_name, r.error().message); !ended) co_return ended;
  co_return r;
}

Task<bool> SyncEngine::folder_removed(std::string folder_id) {
  auto removed = co_await folder_repo_->is_folder_removed(std::move(folder_id));
  co_return removed && *removed;
}

Task<Result<void>> SyncEngine::end_with_removed_folder(std::shared_ptr<EventEmitter> emitter, std::string entry_id,
                                                       std::string file_name) {
  logger()->info("The folder of {} was removed while it was being sent; entry {} ends", file_name, entry_id);
  // A row that holds the only doubt of its bytes keeps it (an upload time), so the same
  // bytes taken again, the folder added anew, go out flagged.
  ErrorEnding ending;
  const bool may_be_held = co_await history_repo_->holds_the_only_doubt(entry_id);
  if (may_be_held) ending.sent_at = now_text();
  co_return co_await end_in_error(std::move(emitter), std::move(entry_id), std::move(file_name),
                                  FOLDER_REMOVED_MESSAGE, std::move(ending));
}

Task<Result<void>> SyncEngine::end_if_folder_removed(std::shared_ptr<EventEmitter> emitter, std::string folder_id,
                                                     std::string entry_id, std::string file_name, Error failure) {
  const bool removed = co_await folder_removed(std::move(folder_id));
  if (!removed) co_return failure;
  co_return co_await end_with_removed_folder(std::move(emitter), std::move(entry_id), std::move(file_name));
}

Task<Result<void>> SyncEngine::end_in_error(std::shared_ptr<EventEmitter> emitter, std::string entry_id,
                                            std::string file_name, std::string message, ErrorEnding ending) {
  auto error_mark = co_await history_repo_->mark_entry_error(entry_id, message, std::move(ending));
  auto ended = as_written(std::move(error_mark));
  if (!ended) co_return unrecorded(emitter, entry_id, file_name, ended.error(), true);
  if (*ended) tell_error_ending(emitter, entry_id, file_name, message);
  co_return ok_result();
}

Task<void> SyncEngine::set_period_locked(std::string entry_id) {
  std::optional<Error> failure;
  {
    auto lock = co_await db_->lock();
    auto st = lock->prepare("UPDATE sync_history SET is_period_locked = 1 WHERE id = ?1");
    if (!st) {
      failure = st.error();
    } else {
      st->bind(1, entry_id);
      if (auto r = st->execute(); !r) failure = r.error();
    }
  }
  if (failure) repo_logger()->warn("Failed to set period_locked: {}", *failure);
}

Task<Result<void>> SyncEngine::handle_api_failure(std::shared_ptr<EventEmitter> emitter, const ApiError& error,
                                                  ParkedFileFacts facts) {
  switch (error.kind()) {
    case ApiError::Kind::ConnectionLost:
      circuit_breaker_->record_failure();
      co_return co_await park_or_mark_error(std::move(emitter), std::move(facts));
    case ApiError::Kind::AuthExpired: {
      circuit_breaker_->record_failure();
      Json payload{{"connected", false}, {"profile_id", facts.profile_id}, {"reason", "auth_expired"}};
      emit(emitter, CONNECTION_STATUS_EVENT, payload);
      logger()->warn("Auth expired for profile {} \u2014 pausing processing", facts.profile_id);
      // Parked too: once the key is entered again the drain takes the file.
      co_return co_await park_or_mark_error(std::move(emitter), std::move(facts));
    }
    case ApiError::Kind::EntryRejected:
    case ApiError::Kind::ServerError:
    case ApiError::Kind::PeriodLocked: {
      if (error.kind() == ApiError::Kind::PeriodLocked) co_await set_period_locked(facts.entry_id);
      // A size refusal is remembered on the row, so later passes leave the same file be;
      // its message says so, and what brings the file to the service after all.
      ErrorEnding refusal;
      std::string message = final_failure_message(error);
      if (error.is_too_large()) {
        refusal.error_code = REFUSED_FOR_SIZE_CODE;
        message = fmt::format(fmt::runtime(REFUSED_FOR_SIZE_MESSAGE), message,
                              mib_text(static_cast<uint64_t>(std::max<int64_t>(facts.file_size, 0))));
      }
      co_return co_await end_in_error(std::move(emitter), facts.entry_id, facts.file_name, std::move(message),
                                      std::move(refusal));
    }
  }
  co_return ok_result();
}

// A failed service call of one file: through the failure handler, or, for a parked item
// being retried, without parking it again.
Task<Result<void>> SyncEngine::service_failure(std::shared_ptr<EventEmitter> emitter, const ApiError& error,
                                               std::shared_ptr<Entry> entry) {
  // The stop ended the call (or the connection went while stopping): neither the service
  // nor the file is at fault. The row keeps nothing sent, so the next start finishes it.
  if (error.kind() == ApiError::Kind::ConnectionLost && stopping()) {
    logger()->info("{} is left for the next start: the agent is stopping", entry->file_name);
    co_return Error(STOPPING_MESSAGE);
  }
  if (!entry->retrying()) co_return co_await handle_api_failure(emitter, error, entry->facts(entry->document_type));
  switch (error.kind()) {
    case ApiError::Kind::ConnectionLost: {
      circuit_breaker_->record_failure();
      // The item backs off and is tried again, unless it went with its folder meanwhile.
      Error failure = error.to_error();
      co_return co_await end_if_folder_removed(std::move(emitter), entry->folder_id, entry->entry_id,
                                               entry->file_name, std::move(failure));
    }
    case ApiError::Kind::AuthExpired: {
      circuit_breaker_->record_failure();
      Json payload{{"connected", false}, {"profile_id", entry->profile_id}, {"reason", "auth_expired"}};
      emit(emitter, CONNECTION_STATUS_EVENT, payload);
      logger()->warn("Auth expired for profile {} \u2014 pausing processing", entry->profile_id);
      Error failure = error.to_error();
      co_return co_await end_if_folder_removed(std::move(emitter), entry->folder_id, entry->entry_id,
                                               entry->file_name, std::move(failure));
    }
    default:
      // The service refused the document for good: the row says why and the item is done.
      co_return co_await handle_api_failure(emitter, error, entry->facts(entry->document_type));
  }
}

// The service holds the bytes that went out. When the file changed after it was
// fingerprinted, the row takes their digest and size, so the result is recorded under
// what the service has, and the changed file, seen again, is a duplicate of it.
Task<void> SyncEngine::take_sent_content(Entry& entry, std::string sent_sha256, uint64_t sent_bytes) {
  if (sent_sha256.empty() || sent_sha256 == entry.file_hash) co_return;
  const std::string entry_id = entry.entry_id, file_name = entry.file_name;
  entry.file_hash = sent_sha256;
  entry.file_size = static_cast<int64_t>(sent_bytes);
  logger()->info("{} changed after it was fingerprinted; entry {} records the {} bytes that were sent", file_name,
                 entry_id, sent_bytes);
  // The time at the insert belongs to the bytes fingerprinted then: the bytes sent were
  // saved later, and the file seen again as it is now is the same save, not a new one.
  co_await history_repo_->update_file_content(entry_id, std::move(sent_sha256), static_cast<int64_t>(sent_bytes),
                                              file_modified_ns(entry.file_path));
}

// Records the sending of a document the moment it becomes true: the call holds its
// connection and thread and its first byte is about to go out. A crash from then on
// leaves a row that says "maybe sent", never one that is sent again blindly; a call that
// still waits leaves nothing to explain. False (and nothing sent): the row was decided
// meanwhile (a rejection, say).
Task<bool> SyncEngine::begin_upload(Entry* entry) {
  // Everything it needs is copied before the first suspension, and the awaited call is a
  // statement of its own: GCC 12 loses both across a suspension otherwise.
  const std::string entry_id = entry->entry_id, file_name = entry->file_name;
  bool* const withdrawn = &entry->withdrawn;
  std::optional<Error>* const write_failure = &entry->write_failure;
  auto marked = co_await history_repo_->mark_upload_sent(entry_id, now_text());
  if (marked && *marked) co_return true;
  // Nothing goes out either way: a row whose sending cannot be recorded is not sent.
  if (!marked) {
    // A mark in the file whose flush failed would say "maybe sent" of a file never sent.
    if (is_flush_failure(marked.error())) co_await history_repo_->clear_upload_sent(entry_id);
    *write_failure = std::move(marked).error();
  }
  else logger()->info("Entry {} is no longer pending: {} is not sent", entry_id, file_name);
  *withdrawn = true;
  co_return false;
}

std::vector<std::filesystem::path> SyncEngine::take_unwritten_files() {
  std::vector<std::filesystem::path> out;
  {
    std::lock_guard l(in_flight_->m);
    out.swap(in_flight_->released);
  }
  std::lock_guard l(unwritten_mutex_);
  out.insert(out.end(), unwritten_.begin(), unwritten_.end());
  unwritten_.clear();
  return out;
}

void SyncEngine::fingerprint_failed(const std::shared_ptr<EventEmitter>& emitter, const std::string& file_name,
                                    const Error& failure) {
  // The page hears the system's own reason ("Not a regular file", "No such file or
  // directory"), the innermost of the failure, which names what the user can look at.
  const Error* cause = &failure;
  while (cause->cause) cause = cause->cause.get();
  logger()->error("Failed to hash {}: {} ({})", file_name, failure, cause->message);
  tell_error_ending(emitter, uuid_v4(), lossy_utf8(file_name),
                    fmt::format(fmt::runtime(UNREADABLE_FILE_MESSAGE), cause->message));
}

void SyncEngine::take_again_later(std::filesystem::path file) {
  std::lock_guard l(unwritten_mutex_);
  unwritten_.insert(std::move(file));
}

Error SyncEngine::unrecorded(const std::shared_ptr<EventEmitter>& emitter, const std::string& entry_id,
                             const std::string& file_name, const Error& failure, bool row_exists) {
  // Written, and only its flush failed: the row is there, and the file is taken again by it.
  const bool written = is_flush_failure(failure);
  const Error* cause = &failure;
  while (written && cause->cause) cause = cause->cause.get();
  // The database's own text, whatever the repository put in front of it; for a flush, the system's.
  const std::string message = written ? fmt::format(fmt::runtime(UNFLUSHED_MESSAGE), cause->message)
                                      : fmt::format(fmt::runtime(UNRECORDED_MESSAGE), failure.full_text());
  logger()->error("{}: {}; it is taken again once the database can be written", file_name, message);
  if (row_exists || written) {
    std::lock_guard l(unwritten_mutex_);
    unfinished_.insert(entry_id);
  }
  tell_error_ending(emitter, entry_id, file_name, message);
  return Error(message);
}

Task<std::vector<InterruptedEntry>> SyncEngine::take_unfinished_entries() {
  std::set<std::string> ids;
  {
    std::lock_guard l(unwritten_mutex_);
    ids.swap(unfinished_);
  }
  if (ids.empty()) co_return std::vector<InterruptedEntry>{};
  auto put_back = [this, &ids] {
    std::lock_guard l(unwritten_mutex_);
    unfinished_.insert(ids.begin(), ids.end());
  };
  const std::vector<std::string> listed(ids.begin(), ids.end());
  if (auto settled = co_await history_repo_->settle_unrecorded_results(listed, RESULT_NOT_RECORDED_MESSAGE);
      !settled) {
    put_back();
    co_return std::vector<InterruptedEntry>{};
  }
  auto rows = co_await history_repo_->list_interrupted_entries(NO_BANK_ACCOUNT_MESSAGE);
  if (!rows) {
    put_back();
    co_return std::vector<InterruptedEntry>{};
  }
  std::vector<InterruptedEntry> out;
  for (auto& row : *rows)
    if (ids.count(row.id)) out.push_back(std::move(row));
  co_return out;
}

// The entry outlives the hooks: the upload that runs them holds the entry. Once the
// service has acknowledged every byte the row says so, before the reply is awaited: a
// crash from then on leaves "reply lost", one before it "sent again, flagged".
SendMarks SyncEngine::mark_sent_hook(Entry& entry) {
  auto delivered = [this, entry_id = entry.entry_id]() -> Task<void> {
    co_await history_repo_->mark_upload_delivered(entry_id, now_text());
  };
  return SendMarks{[this, e = &entry] { return begin_upload(e); }, std::move(delivered)};
}

// An upload that sent nothing: the row was decided meanwhile, or its "sent" mark could not
// be written, a failure the file is taken again for.
Result<void> SyncEngine::withdrawn_upload(const std::shared_ptr<EventEmitter>& emitter, const Entry& entry) {
  if (!entry.write_failure) return ok_result();
  return unrecorded(emitter, entry.entry_id, entry.file_name, *entry.write_failure, true);
}

// A failed call that makes a document at the service (extraction, bank import), decided
// by who failed:
// - the service never acknowledged the whole request: nothing whole is there, and the
//   failure is handled by its kind (parked, say); at our own stop the row is left
//   'pending' unparked, for the next start to send;
// - it acknowledged all and dropped the connection before any reply byte (a restart, a
//   balancer, a backend that crash-loops): a lost connection, counted against the breaker,
//   and most often nothing was processed. An extraction's row is flagged as a possible
//   duplicate (the doubt stays on it) and the file is parked: it goes once more only once
//   the service has answered again since the drop, so an outage that resets everything
//   sends it after the outage, once. A bank import is never sent twice on a doubt, and a
//   row already flagged (this was its second copy) is not sent a third time;
// - otherwise (a time-out, a stop, an unreadable success) it most likely holds the
//   document: the row says "reply lost" and keeps its marks, its queue item goes in the
//   same transaction, and only the user's re-add sends the file again.
Task<Result<void>> SyncEngine::upload_failure(std::shared_ptr<EventEmitter> emitter, const ApiError& error,
                                              std::shared_ptr<Entry> entry, bool may_resend) {
  if (!error.outcome_unknown()) {
    co_await history_repo_->clear_upload_sent(entry->entry_id);
    if (error.stopped() && error.kind() == ApiError::Kind::ConnectionLost) {
      logger()->info("{} was not sent whole before the stop; it is sent at the next start", entry->file_name);
      // A parked item stays parked, and the drain takes it again.
      if (entry->retrying()) co_return error.to_error();
      co_return Error(STOPPING_MESSAGE);
    }
    co_return co_await service_failure(std::move(emitter), error, std::move(entry));
  }
  if (error.kind() == ApiError::Kind::ConnectionLost) circuit_breaker_->record_failure();
  // The row names what the service may hold, so the file's new content is not sent again
  // as new when it is seen again (and a parked copy is made of the bytes that went out).
  co_await take_sent_content(*entry, error.sent_sha256(), error.sent_bytes());
  bool keeps_doubt = false;
  // Not inside the condition: GCC 12 mishandles a co_await in a short-circuit operand.
  // A flag that cannot be written sends nothing again: the row ends "reply lost".
  if (error.dropped() && may_resend) {
    // Taken before the flag is written: an answer that comes in between counts only for
    // a later drop, never for this one.
    note_drop(entry->entry_id);
    auto flagged = co_await history_repo_->flag_for_resend(entry->entry_id);
    keeps_doubt = flagged && *flagged;
  }
  if (keeps_doubt) {
    logger()->warn(
        "The service dropped the upload of {} before replying ({}); it waits until the service answers again and is "
        "then sent once more, flagged as a possible duplicate",
        entry->file_name, error);
    // A parked item stays parked; the drain takes it once the service has answered,
    // unless it went with its folder meanwhile.
    if (entry->retrying()) {
      Error failure = error.to_error();
      co_return co_await end_if_folder_removed(std::move(emitter), entry->folder_id, entry->entry_id,
                                               entry->file_name, std::move(failure));
    }
    co_return co_await park_or_mark_error(std::move(emitter), entry->facts(entry->document_type));
  }
  logger()->warn("The upload of {} reached the service but its reply was lost ({}); it is not sent again",
                 entry->file_name, error);
  ErrorEnding settling{.settles = entry->retry_of};
  co_return co_await end_in_error(std::move(emitter), entry->entry_id, entry->file_name, UPLOAD_REPLY_LOST_MESSAGE,
                                  std::move(settling));
}

void SyncEngine::note_drop(const std::string& entry_id) {
  std::lock_guard l(drops_mutex_);
  drops_[entry_id] = circuit_breaker_->answers();
}

bool SyncEngine::answered_since_drop(const std::string& entry_id) {
  std::lock_guard l(drops_mutex_);
  auto it = drops_.find(entry_id);
  if (it == drops_.end()) return circuit_breaker_->answers() > 0;
  // Answered once, answered for good (the count only grows): the drop is forgotten, so
  // the map holds only the files still waiting and does not grow with every drop.
  const bool answered = circuit_breaker_->answers() > it->second;
  if (answered) drops_.erase(it);
  return answered;
}

Task<bool> SyncEngine::waits_for_answer(OfflineQueueItem item) {
  auto row = co_await history_repo_->find_entry_for_hash(item.file_hash);
  if (!row || row->status != "pending" || row->upload_sent || answered_since_drop(row->id)) co_return false;
  co_return co_await history_repo_->holds_the_only_doubt(row->id);
}

// ---- per-file processing ----

Task<FileToProcess> describe_file(asio::thread_pool& pool, std::filesystem::path path, std::string name,
                                  std::string hash, std::string extension) {
  // Named first: GCC 12 destroys a lambda temporary inside co_await twice.
  auto read = [path] {
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(path, ec);
    return std::pair<uint64_t, LocalClassification>(ec ? 0 : size, classify_file(path));
  };
  auto [size, classification] = co_await run_blocking(pool, std::move(read));
  FileToProcess file;
  file.file_path = std::move(path);
  file.file_name = std::move(name);
  file.file_hash = std::move(hash);
  file.file_size = size;
  file.file_extension = std::move(extension);
  file.classification = std::move(classification);
  co_return file;
}

Task<Result<void>> SyncEngine::process_file(std::shared_ptr<EventEmitter> emitter, FileToProcess file) {
  co_return co_await run_process_file(std::move(emitter), std::move(file), std::nullopt);
}

Task<Result<void>> SyncEngine::run_process_file(std::shared_ptr<EventEmitter> emitter, FileToProcess file,
                                                std::optional<std::string> retry_of) {
  // Nothing is recorded for a file met once the stop has come: it is taken at the next start.
  if (stopping()) co_return Error(STOPPING_MESSAGE);
  auto entry = std::make_shared<Entry>();
  entry->entry_id = uuid_v4();
  entry->retry_of = std::move(retry_of);
  const std::string detected_at = now_text();

  auto routing = co_await folder_repo_->get_folder_routing(file.folder_id);
  if (!routing) co_return std::move(routing).error();

  entry->folder_id = file.folder_id;
  entry->profile_id = routing->profile_id;
  entry->entity_id = routing->entity_id;
  entry->file_path = file.file_path;
  // Linux names are bytes; the row and the events hold text, so they are read lossily.
  entry->file_name = lossy_utf8(file.file_name);
  entry->file_hash = file.file_hash;
  entry->file_extension = lossy_utf8(file.file_extension);
  entry->file_size = static_cast<int64_t>(file.file_size);
  entry->local_type = file.classification.document_type;
  entry->local_confidence = file.classification.confidence;
  entry->document_type = entry->local_type;
  const std::string file_path_text = path_text(file.file_path);

  NewHistoryEntry row;
  row.id = entry->entry_id;
  row.folder_config_id = entry->folder_id;
  row.profile_id = entry->profile_id;
  row.entity_id = entry->entity_id;
  row.file_path = file_path_text;
  row.file_name = entry->file_name;
  row.file_hash = entry->file_hash;
  row.file_size_bytes = entry->file_size;
  row.file_extension = entry->file_extension;
  row.classified_as = entry->local_type;
  row.classification_confidence = entry->local_confidence;
  row.classification_source = file.classification.source;
  row.detected_at = detected_at;
  row.file_modified_ns = file_modified_ns(file.file_path);
  row.archive_entry = file.archive_entry;
  // The row and the folder's count in one commit.
  if (auto r = co_await history_repo_->insert_counted_history_entry(std::move(row)); !r) {
    // A parked item's retry is counted and tried again by the drain itself; a row that
    // stands though its flush failed is taken again by its row.
    if (!entry->retrying() && !is_flush_failure(r.error())) {
      std::lock_guard l(unwritten_mutex_);
      unwritten_.insert(file.archive_entry ? file.archive_entry->archive_path : file.file_path);
    }
    co_return unrecorded(emitter, entry->entry_id, entry->file_name, r.error(), false);
  }

  logger()->info("File detected: {} -> {} (confidence: {}%, source: {})", entry->file_name, entry->local_type,
                 percent(entry->local_confidence), file.classification.source);
  Json detected{{"classified_as", entry->local_type}, {"file_hash", entry->file_hash},
                {"file_name", entry->file_name},      {"file_path", file_path_text},
                {"file_size", file.file_size},        {"folder_id", entry->folder_id},
                {"timestamp", detected_at}};
  emit(emitter, FILE_DETECTED_EVENT, detected);

  co_return co_await continue_after_insert(std::move(emitter), std::move(entry));
}

// From a 'pending' row with nothing sent yet: parked while the service is away or the
// profile's key cannot be read, otherwise on to the service.
Task<Result<void>> SyncEngine::continue_after_insert(std::shared_ptr<EventEmitter> emitter,
                                                     std::shared_ptr<Entry> entry) {
  if (!circuit_breaker_->is_online()) {
    if (entry->retrying()) {
      logger()->info("API offline \u2014 {} stays in the offline queue", entry->file_name);
      Error offline("API offline");
      co_return co_await end_if_folder_removed(std::move(emitter), entry->folder_id, entry->entry_id,
                                               entry->file_name, std::move(offline));
    }
    logger()->info("API offline \u2014 enqueuing {} for later processing", entry->file_name);
    co_return co_await park_or_mark_error(std::move(emitter), entry->facts(entry->local_type));
  }

  auto credentials = co_await get_profile_credentials(entry->profile_id);
  if (!credentials) {
    logger()->warn("Cannot get credentials for profile {}: {}", entry->profile_id, credentials.error());
    if (entry->retrying())
      co_return co_await end_if_folder_removed(std::move(emitter), entry->folder_id, entry->entry_id,
                                               entry->file_name, std::move(credentials).error());
    co_return co_await park_or_mark_error(std::move(emitter), entry->facts(entry->local_type));
  }
  entry->credentials = std::move(*credentials);
  co_return co_await process_after_insert(std::move(emitter), std::move(entry));
}

Task<Result<void>> SyncEngine::process_after_insert(std::shared_ptr<EventEmitter> emitter,
                                                    std::shared_ptr<Entry> entry) {
  entry->document_type = entry->local_type;
  // Strictly below: 0.8 itself, and a confidence that is not a number, skip the service.
  // A row the service has already classified keeps that type.
  if (!entry->classified_by_service && entry->local_confidence < SERVICE_CLASSIFICATION_BELOW) {
    auto reply = co_await api_client_->classify_document(entry->credentials.base_url,
                                                         entry->credentials.authorization, entry->file_path);
    if (reply) {
      entry->document_type = reply->document_type;
      logger()->info("API classification for {}: {} ({}%)", entry->file_name, reply->document_type,
                     percent(reply->confidence));
      co_await history_repo_->update_classification(entry->entry_id, reply->document_type, reply->confidence,
                                                    API_CLASSIFICATION_SOURCE);
      circuit_breaker_->record_success();
    } else {
      const ApiError& error = reply.error();
      // A service that cannot be reached, or a key it no longer takes, would fail the
      // upload too (or hold it until it times out): the file waits in the queue, or the
      // page is told, and its processing ends here.
      if (is_transient(error)) {
        logger()->warn("API classification failed for {}: {}; the file is not uploaded now", entry->file_name, error);
        co_return co_await service_failure(std::move(emitter), error, std::move(entry));
      }
      logger()->warn("API classification failed for {}: {}, keeping local", entry->file_name, error);
      // A refusal: the row keeps the reason, but its status is left to the steps that
      // follow, so a document that is then extracted or imported is not taken for a
      // failed one (and sent again by every later sync).
      co_await history_repo_->set_entry_error_message(entry->entry_id, final_failure_message(error));
      if (error.kind() == ApiError::Kind::PeriodLocked) co_await set_period_locked(entry->entry_id);
    }
  }
  if (entry->document_type == "bank_statement")
    co_return co_await import_statement(std::move(emitter), std::move(entry));
  co_return co_await extract_and_decide(std::move(emitter), std::move(entry));
}

Task<Result<void>> SyncEngine::import_statement(std::shared_ptr<EventEmitter> emitter, std::shared_ptr<Entry> entry) {
  auto account = co_await folder_repo_->get_folder_bank_account_id(entry->folder_id);
  if (!account)
    co_return co_await end_if_folder_removed(std::move(emitter), entry->folder_id, entry->entry_id, entry->file_name,
                                             std::move(account).error());
  if (!account->has_value() || (*account)->empty()) {
    logger()->warn(
        "Bank statement detected for folder {} but no bank_account_id configured \u2014 sending to review queue",
        entry->folder_id);
    co_await history_repo_->set_entry_error_message(entry->entry_id, NO_BANK_ACCOUNT_MESSAGE);
    Json payload{{"entry_id", entry->entry_id},
                 {"needs_review", true},
                 {"reasons", "no_bank_account_configured"},
                 {"status", "pending"}};
    emit(emitter, ENTRY_UPDATED_EVENT, payload);
    co_return ok_result();
  }
  const std::string account_id = **account;
  logger()->info("Bank statement import: {} -> account {}", entry->file_name, account_id);
  // Named first: GCC 12 destroys a temporary made inside a co_await expression twice.
  auto mark_sent = mark_sent_hook(*entry);
  auto reply = co_await api_client_->import_bank_statement(entry->credentials.base_url,
                                                           entry->credentials.authorization, account_id,
                                                           entry->file_path, std::move(mark_sent));
  if (!reply) {
    if (entry->withdrawn) co_return withdrawn_upload(emitter, *entry);
    logger()->warn("Bank statement import failed for {}: {}", entry->file_name, reply.error());
    // A statement imported twice is two sets of bank lines: never sent again on a doubt.
    co_return co_await upload_failure(emitter, reply.error(), entry, false);
  }
  circuit_breaker_->record_success();
  co_await take_sent_content(*entry, reply->sent_sha256, reply->sent_bytes);
  const PostEntryResponse& imported = reply->reply;
  const std::string now = now_text();
  auto imported_mark = co_await history_repo_->mark_bank_imported(entry->entry_id, imported.entry_id, now, entry->retry_of);
  auto marked = as_written(std::move(imported_mark));
  if (!marked) co_return unrecorded(emitter, entry->entry_id, entry->file_name, marked.error(), true);
  if (!*marked) {
    logger()->info("Entry {} was decided while {} was being imported; the import {} is not recorded",
                   entry->entry_id, entry->file_name, imported.entry_id);
    co_return ok_result();
  }
  logger()->info("Bank statement auto-imported: {} (entry: {})", entry->file_name, imported.entry_id);
  Json payload{{"entry_id", entry->entry_id},
               {"entry_type", "bank_import"},
               {"entry_url", optional_text(imported.entry_url)},
               {"quorvik_entry_id", imported.entry_id},
               {"status", "auto_posted"}};
  emit(emitter, ENTRY_UPDATED_EVENT, payload);
  co_return ok_result();
}

Task<Result<void>> SyncEngine::extract_and_decide(std::shared_ptr<EventEmitter> emitter,
                                                  std::shared_ptr<Entry> entry) {
  auto mark_sent = mark_sent_hook(*entry);  // named first, as above
  auto reply = co_await api_client_->upload_and_extract(entry->credentials.base_url, entry->credentials.authorization,
                                                        entry->file_path, entry->document_type, std::move(mark_sent));
  if (!reply) {
    if (entry->withdrawn) co_return withdrawn_upload(emitter, *entry);
    logger()->warn("Extraction failed for {}: {}", entry->file_name, reply.error());
    co_return co_await upload_failure(emitter, reply.error(), entry, true);
  }
  circuit_breaker_->record_success();
  co_await take_sent_content(*entry, reply->sent_sha256, reply->sent_bytes);
  auto extraction = std::make_shared<const ExtractionResponse>(std::move(reply->reply));
  // The flags need the vendor's average: it is read first, so the result and its flags go
  // in one commit.
  std::optional<double> average;
  std::optional<Error> lookup_failure;
  if (extraction->vendor_name) {
    auto found = co_await vendor_average_repo_->get_vendor_average(entry->profile_id, entry->entity_id,
                                                                    *extraction->vendor_name);
    if (!found) lookup_failure = std::move(found).error();
    else average = *found;
  }
  AnomalyFlags flags;
  flags.is_new_vendor = !average.has_value();
  flags.is_amount_anomaly = average && *average > 0.0 && extraction->amount &&
                            *extraction->amount > AMOUNT_ANOMALY_FACTOR * *average;
  flags.is_gst_mismatch = extraction->is_gst_mismatch;
  flags.is_period_locked = extraction->is_period_locked;
  const std::string now = now_text();
  auto result_write = co_await history_repo_->store_extraction_result(
      entry->entry_id, extraction->vendor_name, extraction->amount, extraction->invoice_date,
      extraction->invoice_number, extraction->overall_confidence, now, entry->retry_of,
      lookup_failure ? std::nullopt : std::optional<AnomalyFlags>(flags));
  auto stored = as_written(std::move(result_write));
  if (!stored) co_return unrecorded(emitter, entry->entry_id, entry->file_name, stored.error(), true);
  if (!*stored) {
    // A user's decision made while the upload was on its way stands.
    logger()->info("Entry {} was decided while {} was being uploaded; its extraction is not stored", entry->entry_id,
                   entry->file_name);
    co_return ok_result();
  }
  logger()->info("Extraction complete for {}: vendor={}, amount={}, confidence={}%", entry->file_name,
                 extraction->vendor_name ? "Some(" + format_reason_text(*extraction->vendor_name) + ")" : "None",
                 extraction->amount ? "Some(" + format_reason_number(*extraction->amount) + ")" : "None",
                 percent(extraction->overall_confidence));
  if (lookup_failure) co_return std::move(*lookup_failure);
  co_return co_await finish_extraction(std::move(emitter), std::move(entry), std::move(extraction), average, flags);
}
// The auto-post decision, posting and the vendor's running average.
Task<Result<void>> SyncEngine::finish_extraction(std::shared_ptr<EventEmitter> emitter, std::shared_ptr<Entry> entry,
                                                 std::shared_ptr<const ExtractionResponse> reply,
                                                 std::optional<double> average, AnomalyFlags flags) {
  auto config = co_await folder_repo_->get_folder_auto_post_config(entry->folder_id);
  if (!config) {
    // A folder removed while its file was being extracted posts nothing: the document,
    // made at the service, waits for review, as the folder's other extracted rows do.
    const bool removed = co_await folder_removed(entry->folder_id);
    if (!removed) co_return std::move(config).error();
    logger()->info("The folder of {} was removed while it was being extracted; entry {} waits for review",
                   entry->file_name, entry->entry_id);
  }

  std::vector<AutoPostBlockReason> reasons;
  if (config && reply->status == "draft_created" && config->auto_post_enabled && reply->ap_invoice_id) {
    AutoPostDecisionInput input;
    input.amount = reply->amount;
    input.vendor_average = average;
    input.document_type = entry->document_type;
    input.scope = parse_scope(config->auto_post_scope);
    input.confidence = reply->overall_confidence;
    input.threshold = config->auto_post_threshold;
    input.is_new_vendor = flags.is_new_vendor;
    input.is_gst_mismatch = flags.is_gst_mismatch;
    input.is_period_locked = flags.is_period_locked;
    // A row that cannot be read is never posted unseen: flagged, it waits for review.
    auto standing = co_await history_repo_->read_entry_standing(entry->entry_id);
    input.is_possible_duplicate = !standing || standing->possible_duplicate;
    if (!standing)
      logger()->warn("Entry {} could not be read before {} was auto-posted: {}; it waits for review",
                     entry->entry_id, entry->file_name, standing.error());
    auto decision = decide_auto_post(input);
    // A decision the user made meanwhile stands: nothing is posted for a rejected entry.
    if (decision.approved() && !(standing && standing->pending)) {
      logger()->info("Entry {} is no longer pending: {} is not auto-posted", entry->entry_id, entry->file_name);
      co_return ok_result();
    }
    if (decision.approved()) {
      auto posted = co_await api_client_->auto_post_invoice(entry->credentials.base_url,
                                                            entry->credentials.authorization, *reply->ap_invoice_id);
      if (!posted) {
        // The entry waits for review; the breaker and the failure handler stay out of it.
        const ApiError& error = posted.error();
        if (error.outcome_unknown() || error.is_conflict()) {
          // Not a failure: the invoice may well be posted, and posting it again is the
          // user's call, made in the workspace.
          logger()->warn("Auto-post of {} may have happened: {}", entry->file_name, error);
          co_await history_repo_->set_entry_error_message(
              entry->entry_id, fmt::format("{} ({})", AUTO_POST_MAY_BE_DONE_MESSAGE, error));
          Json payload{{"entry_id", entry->entry_id},
                       {"needs_review", true},
                       {"reasons", AUTO_POST_MAY_BE_DONE_REASON},
                       {"status", "pending"}};
          emit(emitter, ENTRY_UPDATED_EVENT, payload);
          co_return ok_result();
        }
        logger()->warn("Auto-post failed for {}: {}", entry->file_name, error);
        co_await history_repo_->set_entry_error_message(entry->entry_id, fmt::format("Auto-post failed: {}", error));
        Json payload{{"entry_id", entry->entry_id}, {"needs_review", true}, {"status", "pending"}};
        emit(emitter, ENTRY_UPDATED_EVENT, payload);
        co_return ok_result();
      }
      circuit_breaker_->record_success();
      const std::string now = now_text();
      // The posting and the vendor's running average in one commit.
      std::optional<VendorInvoice> invoice;
      if (reply->vendor_name && reply->amount)
        invoice = VendorInvoice{entry->profile_id, entry->entity_id, *reply->vendor_name, *reply->amount,
                                reply->invoice_date};
      auto posted_mark = co_await history_repo_->mark_auto_posted(entry->entry_id, posted->entry_id,
                                                                  entry->document_type, now, std::move(invoice));
      auto marked = as_written(std::move(posted_mark));
      if (!marked) co_return unrecorded(emitter, entry->entry_id, entry->file_name, marked.error(), true);
      if (!*marked) {
        logger()->warn("Entry {} was decided while {} was being posted as {}; the row keeps that decision",
                       entry->entry_id, entry->file_name, posted->entry_id);
        co_return ok_result();
      }
      logger()->info("Auto-posted {} as {} (entry: {})", entry->file_name, entry->document_type, posted->entry_id);
      Json payload{{"entry_id", entry->entry_id},
                   {"entry_url", optional_text(posted->entry_url)},
                   {"quorvik_entry_id", posted->entry_id},
                   {"status", "auto_posted"}};
      emit(emitter, ENTRY_UPDATED_EVENT, payload);
      co_return ok_result();
    }
    reasons = std::move(decision.reasons);
  }
  const std::string text = format_block_reasons(reasons);
  logger()->debug("Entry {} needs review: {}", entry->entry_id, text);
  Json payload{{"entry_id", entry->entry_id}, {"needs_review", true}, {"reasons", text}, {"status", "pending"}};
  emit(emitter, ENTRY_UPDATED_EVENT, payload);
  co_return ok_result();
}

// ---- the drain's retry and the start-up's recovery ----

Task<Result<void>> SyncEngine::retry_offline_item(std::shared_ptr<EventEmitter> emitter, OfflineQueueItem item) {
  const std::filesystem::path path(item.file_path);
  auto row = co_await history_repo_->find_entry_for_hash(item.file_hash);
  if (row && row->status != "pending") {
    // Decided meanwhile (rejected by the user, or ended in an error): never sent again.
    logger()->info("Offline queue: entry {} of {} is {}; the parked file is dropped", row->id, item.file_name,
                   row->status);
    co_return ok_result();
  }
  if (row && row->upload_sent && !row->delivered) {
    // Its sending began but never reached the service whole as far as the row knows: it
    // goes once more, flagged, as the start-up does with such a row.
    auto flagged = co_await history_repo_->flag_for_resend(row->id);
    if (!flagged) co_return std::move(flagged).error();
    if (!*flagged) co_await history_repo_->clear_upload_sent(row->id);
    row->upload_sent = false;
  }
  if (row && row->upload_sent) {
    // Delivered with no result seen: the user decides, nothing re-sends it.
    ErrorEnding settling{.settles = item.id};
    if (auto ended = co_await end_in_error(emitter, row->id, item.file_name, UPLOAD_REPLY_LOST_MESSAGE,
                                           std::move(settling));
        !ended)
      co_return ended;
    logger()->warn("Offline queue: the upload of {} was sent but its reply was lost; entry {} needs a look",
                   item.file_name, row->id);
    co_return ok_result();
  }
  if (!row && co_await is_duplicate(db_, item.file_hash)) {
    logger()->info("Offline queue: {} is already in the history; the parked file is dropped", item.file_name);
    co_return ok_result();
  }
  const LocalClassification classification = classify_file(path);
  const int64_t size = current_file_size(path);
  const std::string extension = extension_text(path);

  if (!row) {
    FileToProcess file;
    file.folder_id = item.folder_config_id;
    file.file_path = path;
    file.file_name = item.file_name;
    file.file_hash = item.file_hash;
    file.file_size = static_cast<uint64_t>(size);
    file.file_extension = extension;
    file.classification = classification;
    co_return co_await run_process_file(std::move(emitter), std::move(file), item.id);
  }

  auto routing = co_await folder_repo_->get_folder_routing(item.folder_config_id);
  if (!routing)
    co_return co_await end_if_folder_removed(std::move(emitter), item.folder_config_id, row->id, item.file_name,
                                             std::move(routing).error());
  auto credentials = co_await get_profile_credentials(routing->profile_id);
  if (!credentials) co_return std::move(credentials).error();

  auto entry = std::make_shared<Entry>();
  entry->entry_id = row->id;
  entry->retry_of = item.id;
  entry->folder_id = item.folder_config_id;
  entry->profile_id = routing->profile_id;
  entry->entity_id = routing->entity_id;
  entry->file_path = path;
  entry->file_name = item.file_name;
  entry->file_hash = item.file_hash;
  entry->file_extension = extension;
  entry->file_size = size;
  entry->local_type = classification.document_type;
  entry->local_confidence = classification.confidence;
  entry->credentials = std::move(*credentials);
  const std::string entry_id = entry->entry_id;
  auto r = co_await process_after_insert(std::move(emitter), std::move(entry));
  if (r) logger()->info("Offline queue: resumed processing for entry {}", entry_id);
  co_return r;
}

Task<Result<void>> SyncEngine::finish_interrupted_entry(std::shared_ptr<EventEmitter> emitter,
                                                        InterruptedEntry row) {
  const std::filesystem::path path(row.file_path);
  // Only the bytes that were fingerprinted may go out under this row.
  auto job = [path] { return hash_file_blocking(path); };
  Result<std::string> hash = Error("not hashed");
  if (blocking_pool_) hash = co_await run_blocking(*blocking_pool_, std::move(job));
  else hash = job();
  if (!hash || *hash != row.file_hash) {
    const bool gone = !hash && ::access(path.c_str(), F_OK) != 0;
    // A name that is not text is stored lossily and cannot be found again by it; a folder
    // sync then takes the file as new.
    const bool lossy_name = row.file_path.find("\xEF\xBF\xBD") != std::string::npos;
    const std::string message =
        gone && lossy_name ? fmt::format("File name is not valid text; the file is taken again as new: {}",
                                         row.file_path)
        : gone             ? fmt::format("File no longer exists: {}", row.file_path)
                           : fmt::format("File changed before it was uploaded: {}", row.file_path);
    logger()->warn("Interrupted entry {} of {}: {}", row.id, row.file_name, message);
    co_return co_await end_in_error(emitter, row.id, row.file_name, message);
  }
  auto routing = co_await folder_repo_->get_folder_routing(row.folder_id);
  if (!routing)
    co_return co_await end_if_folder_removed(std::move(emitter), row.folder_id, row.id, row.file_name,
                                             std::move(routing).error());

  auto entry = std::make_shared<Entry>();
  entry->entry_id = row.id;
  entry->folder_id = row.folder_id;
  entry->profile_id = routing->profile_id;
  entry->entity_id = routing->entity_id;
  entry->file_path = path;
  entry->file_name = row.file_name;
  entry->file_hash = row.file_hash;
  entry->file_extension = row.file_extension;
  entry->file_size = row.file_size;
  entry->local_type = row.classified_as;
  entry->local_confidence = row.classification_confidence;
  entry->classified_by_service = row.classification_source == API_CLASSIFICATION_SOURCE;
  entry->document_type = entry->local_type;
  // A row whose copy may be at the service (its upload dropped, or begun before a crash)
  // sends its second copy only to a service that has answered again in this run.
  bool waits = false;
  if (!answered_since_drop(row.id)) waits = co_await history_repo_->holds_the_only_doubt(row.id);
  if (waits) {
    logger()->info("{} may already be at the service; it is parked until the service answers again", row.file_name);
    co_return co_await park_or_mark_error(std::move(emitter), entry->facts(entry->local_type));
  }
  logger()->info("Finishing interrupted entry {} ({})", row.id, row.file_name);
  co_return co_await continue_after_insert(std::move(emitter), std::move(entry));
}

}  // namespace quorvik
