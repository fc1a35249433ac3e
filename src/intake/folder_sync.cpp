#include "intake/folder_sync.h"

#include "intake/admission.h"
#include "db/folder_repository.h"
#include "pipeline/dedup.h"
#include "platform/path_probe.h"
#include "platform/processing_window.h"
#include "platform/ui.h"
#include "util/log.h"
#include "util/utf8.h"
#include "intake/watcher.h"
#include "intake/zip_extract.h"

#include <mutex>
#include <set>
#include <tuple>

namespace quorvik {
namespace {

auto logger() { return get_logger("quorvik_desktop_lib::sync_engine"); }

// `error_message`: why the file just handled (an archive) could not be taken; the key is
// there only then.
OrderedJson progress(const std::string& folder_id, const char* phase, const std::optional<std::string>& current_file,
                     const SyncResult& r, uint32_t total, const std::optional<std::string>& error_message = std::nullopt) {
  OrderedJson j;
  j["folder_id"] = folder_id;
  j["phase"] = phase;
  j["current_file"] = current_file ? OrderedJson(*current_file) : OrderedJson(nullptr);
  j["processed"] = r.processed;
  j["total"] = total;
  j["auto_posted"] = r.posted;
  j["queued"] = r.queued;
  j["errors"] = r.errors;
  if (error_message) j["error_message"] = *error_message;
  return j;
}

// What taking one listed file added to the counts; `shown`: the file gets its progress
// event (a file that could not be read or was a duplicate has none).
struct TakenFile {
  SyncResult counts;
  bool shown = false;
  std::optional<std::string> failure;
};

// A failure is held for the workspace page until it listens: one found before the page
// has loaded (by the start-up's pass) still reaches it. Progress alone is not kept.
void tell_progress(EventEmitter& events, const OrderedJson& payload, bool failure) {
  if (failure) events.emit_to_workspace(SYNC_PROGRESS_EVENT, payload);
  else events.emit(SYNC_PROGRESS_EVENT, payload);
}

void add_counts(SyncResult& total, const SyncResult& more) {
  total.processed += more.processed;
  total.posted += more.posted;
  total.queued += more.queued;
  total.errors += more.errors;
  total.skipped_duplicates += more.skipped_duplicates;
}

// The counts of one pass, shared by its files in flight. Each file adds what it came to
// and tells the page under one hold, so the events' counts only grow and the last event
// sent carries the pass's final counts.
class PassCounts {
 public:
  PassCounts(std::shared_ptr<EventEmitter> events, std::string folder_id)
      : events_(std::move(events)), folder_id_(std::move(folder_id)) {}
  void set_total(uint32_t total) { total_ = total; }
  void add(const TakenFile& t, const std::string& name) {
    std::lock_guard l(m_);
    add_counts(r_, t.counts);
    if (!t.shown) {
      told_all_ = false;
      return;
    }
    tell_progress(*events_, progress(folder_id_, "uploading", name, r_, total_, t.failure), t.failure.has_value());
    last_shown_ = name;
    told_all_ = true;
  }
  // Files end in any order: when the last to end had no event of its own (a duplicate),
  // the page is told the final counts once more, beside the last file it was told of.
  void finish() {
    std::lock_guard l(m_);
    if (!last_shown_ || told_all_) return;
    events_->emit(SYNC_PROGRESS_EVENT, progress(folder_id_, "uploading", *last_shown_, r_, total_));
    told_all_ = true;
  }
  SyncResult result() const {
    std::lock_guard l(m_);
    return r_;
  }

 private:
  std::shared_ptr<EventEmitter> events_;
  std::string folder_id_;
  uint32_t total_ = 0;
  mutable std::mutex m_;
  SyncResult r_;
  std::optional<std::string> last_shown_;
  bool told_all_ = true;
};

// One archive through the archive step, counted as a pass counts a listed file. A failure
// of the archive itself is one error more than its entries', and the page is told why.
Task<TakenFile> take_archive(std::shared_ptr<SyncEngine> engine, std::shared_ptr<EventEmitter> events,
                             asio::thread_pool& pool, std::string folder_id, std::filesystem::path path,
                             std::string name, std::string hash, ProcessingWindow::Seat seat) {
  TakenFile t;
  SyncResult& r = t.counts;
  auto zip = co_await process_zip_archive(engine, events, pool, folder_id, path, name, hash, seat);
  if (zip) {
    r.queued += zip->processed;
    r.errors += zip->errors;
    if (zip->failure) {
      logger()->warn("Failed to process ZIP {}: {}", name, *zip->failure);
      ++r.errors;
      t.failure = zip->failure;
    }
  } else {
    logger()->error("Failed to process ZIP {}: {}", name, zip.error());
    ++r.errors;
    t.failure = zip.error().message;
  }
  ++r.processed;
  t.shown = true;
  co_return t;
}

// Fingerprint, duplicate check, and the engine (an archive through the archive step).
Task<TakenFile> take_listed_file(std::shared_ptr<SyncEngine> engine, std::shared_ptr<EventEmitter> events,
                                 asio::thread_pool& pool, std::string folder_id, std::filesystem::path path,
                                 ProcessingWindow::Seat seat) {
  TakenFile t;
  SyncResult& r = t.counts;
  std::string name = file_name_of(path);
  std::string extension = file_extension_of(path);
  auto hash = co_await hash_file(pool, path);
  if (!hash) {
    engine->fingerprint_failed(events, name, hash.error());
    ++r.errors;
    co_return t;
  }
  bool held_elsewhere = false;
  auto claim = co_await engine->claim_new_file(*hash, path, seat, &held_elsewhere);
  if (!claim && held_elsewhere) {
    // Not a duplicate: looked at again once the pass holding its fingerprint ends.
    logger()->debug("{} is being taken by another pass under the same fingerprint", name);
    ++r.processed;
    co_return t;
  }
  if (!claim) {
    logger()->debug("Duplicate skipped: {} (hash: {})", name, hash->substr(0, 12));
    ++r.skipped_duplicates;
    ++r.processed;
    co_return t;
  }
  // A pass that waited for the path may find the stop has come: the file is left untouched.
  if (engine->stopping()) co_return TakenFile{};
  // The stop waits for this file to record how it ended.
  auto work = engine->shutdown().work();
  if (utf8_lower(extension) == "zip")
    co_return co_await take_archive(engine, events, pool, folder_id, path, name, claim->hash(), seat);
  auto file = co_await describe_file(pool, path, name, claim->hash(), extension);
  file.folder_id = folder_id;
  auto done = co_await engine->process_file(events, std::move(file));
  if (!done && is_stopping_refusal(done.error())) co_return TakenFile{};  // taken at the next start
  if (done) {
    ++r.queued;
  } else {
    logger()->error("Failed to process {}: {}", name, done.error());
    ++r.errors;
  }
  ++r.processed;
  t.shown = true;
  co_return t;
}

// One listed file in its place in the window: only a finished file is taken, as from the
// watcher, and one another program still writes is waited for in its own place, so it
// holds up none of the others.
Task<void> take_in_window(std::shared_ptr<SyncEngine> engine, std::shared_ptr<EventEmitter> events,
                          asio::thread_pool& pool, std::string folder_id, std::filesystem::path path, FileStamp seen,
                          std::shared_ptr<PassCounts> counts, ProcessingWindow::Seat seat) {
  const auto ready = co_await wait_until_ready(pool, engine->clock(), path, seen);
  if (ready == FileReadiness::Busy) {
    TakenFile still_written;
    ++still_written.counts.errors;
    counts->add(still_written, {});
    co_return;
  }
  // A file gone meanwhile fails its fingerprint, as the folder's other unreadable files do.
  if (engine->stopping()) co_return;
  auto taken = co_await take_listed_file(engine, events, pool, folder_id, path, seat);
  counts->add(taken, file_name_of(path));
}

// A folder pass under way: its files are being handed to the window or are in it.
struct FolderPassRun {
  std::string folder_id;
  std::string folder_path;
  bool listed = false;  // the folder's path was there and listed
  std::shared_ptr<PassCounts> counts;
  std::unique_ptr<WindowPass> pass;
};

// Loads and lists the folder and hands each of its files to the window; answers once the
// last one is handed (or the stop has come).
Task<Result<std::shared_ptr<FolderPassRun>>> begin_folder_pass(std::shared_ptr<SyncEngine> engine,
                                                               std::shared_ptr<EventEmitter> events,
                                                               asio::thread_pool& pool, std::string folder_id) {
  auto folder = co_await engine->folder_repo().get_active_folder_path(folder_id);
  if (!folder) co_return Error("Folder not found or not active", folder.error());
  auto run = std::make_shared<FolderPassRun>();
  run->folder_id = folder_id;
  run->folder_path = folder->folder_path;
  run->counts = std::make_shared<PassCounts>(events, folder_id);
  run->pass = std::make_unique<WindowPass>(engine->window());
  const std::filesystem::path root = folder->folder_path;
  logger()->info("Sync started for folder: {} ({}) recursive={}", folder_id, folder->folder_path,
                 folder->watch_subdirs ? "true" : "false");
  events->emit(SYNC_PROGRESS_EVENT, progress(folder_id, "scanning", std::nullopt, SyncResult{}, 0));

  // A share that does not answer is not listed: the listing would hang this pass, and
  // the stop waits for passes.
  const auto look = look_at_path(root);
  if (!look.answered()) {
    logger()->warn("Folder path does not answer: {}", folder->folder_path);
    co_return run;
  }
  if (look.state == PathLook::State::Missing) {
    logger()->warn("Folder path does not exist: {}", folder->folder_path);
    co_return run;
  }
  run->listed = true;
  bool recursive = folder->watch_subdirs;
  // Lambdas are named before co_await: GCC 12 destroys such temporaries twice.
  auto list = [root, recursive] { return recursive ? collect_files_recursive(root) : list_folder_files(root); };
  auto files = co_await run_blocking(pool, list);
  const auto total = static_cast<uint32_t>(files.size());
  run->counts->set_total(total);
  logger()->info("Found {} supported files in {}", total, folder->folder_path);

  // The stamps are taken together, so files whose lease cannot be had share one settle
  // window.
  auto seen = co_await stamp_files(pool, engine->clock(), std::vector<std::string>(files.begin(), files.end()));
  // A file the service refused for its size is refused again while it stays as it was:
  // it is neither read nor sent again until it changes.
  using Stamp = std::tuple<std::string, int64_t, int64_t>;  // normal path, size, modification time
  std::set<Stamp> refused;
  for (const auto& f : co_await engine->history_repo().list_refused_for_size(folder_id))
    if (f.modified_ns)
      refused.emplace(lossy_utf8(std::filesystem::path(f.file_path).lexically_normal().native()), f.file_size,
                      *f.modified_ns);
  for (size_t i = 0; i < files.size(); ++i) {
    if (seen[i].exists && !refused.empty() &&
        refused.contains(Stamp{lossy_utf8(std::filesystem::path(files[i]).lexically_normal().native()),
                               seen[i].size, seen[i].mtime_ns})) {
      logger()->info("{} was refused by the service for its size; it is left as it is until it changes",
                     file_name_of(files[i]));
      TakenFile left;
      ++left.counts.processed;
      ++left.counts.skipped_duplicates;
      run->counts->add(left, file_name_of(files[i]));
      continue;
    }
    // The stop ends the pass between files; those not taken are taken at the next start.
    auto place = co_await run->pass->place();
    if (!place) break;
    auto job = [engine, events, &pool, folder_id, path = files[i], seen = seen[i],
                counts = run->counts](ProcessingWindow::Seat seat) {
      return take_in_window(engine, events, pool, folder_id, path, seen, counts, seat);
    };
    run->pass->run(std::move(*place), std::move(job));
  }
  co_return run;
}

// Waits for the pass's last file and gives its counts.
Task<SyncResult> end_folder_pass(std::shared_ptr<FolderPassRun> run) {
  co_await run->pass->finished();
  run->counts->finish();
  const SyncResult r = run->counts->result();
  if (run->listed)
    logger()->info("Sync complete for folder {}: {} processed, {} queued, {} duplicates, {} errors", run->folder_id,
                   r.processed, r.queued, r.skipped_duplicates, r.errors);
  co_return r;
}

}  // namespace

Task<SyncResult> take_found_archive(std::shared_ptr<SyncEngine> engine, std::shared_ptr<EventEmitter> events,
                                    asio::thread_pool& pool, std::string folder_id, std::filesystem::path path,
                                    std::string name, std::string hash, ProcessingWindow::Seat seat) {
  auto t = co_await take_archive(engine, events, pool, folder_id, path, name, hash, seat);
  if (t.failure) tell_progress(*events, progress(folder_id, "uploading", name, t.counts, 1, t.failure), true);
  co_return t.counts;
}

Task<Result<SyncResult>> sync_folder(std::shared_ptr<SyncEngine> engine, std::shared_ptr<EventEmitter> events,
                                     asio::thread_pool& pool, std::string folder_id) {
  auto run = co_await begin_folder_pass(engine, events, pool, std::move(folder_id));
  if (!run) co_return std::move(run).error();
  co_return co_await end_folder_pass(std::move(*run));
}

Task<FolderResults> sync_folders(std::shared_ptr<SyncEngine> engine, std::shared_ptr<EventEmitter> events,
                                 asio::thread_pool& pool, std::vector<std::string> folder_ids,
                                 std::function<void(const std::string&)> on_folder) {
  std::vector<std::pair<std::string, Result<std::shared_ptr<FolderPassRun>>>> begun;
  // The folder named is the first one whose files are not all done yet.
  auto first_unfinished = [&begun]() -> const std::string* {
    for (const auto& [id, run] : begun)
      if (run && !(*run)->pass->idle()) return &id;
    return nullptr;
  };
  for (auto& id : folder_ids) {
    if (engine->stopping()) break;
    if (on_folder && !first_unfinished()) on_folder(id);
    auto run = co_await begin_folder_pass(engine, events, pool, id);
    begun.emplace_back(std::move(id), std::move(run));
    if (const auto* unfinished = first_unfinished(); on_folder && unfinished) on_folder(*unfinished);
  }
  FolderResults results;
  for (auto& [id, run] : begun) {
    if (!run) {
      results.emplace_back(std::move(id), std::move(run).error());
      continue;
    }
    if (on_folder && !(*run)->pass->idle()) on_folder(id);
    auto r = co_await end_folder_pass(std::move(*run));
    results.emplace_back(std::move(id), r);
  }
  co_return results;
}

Task<Result<SyncResult>> sync_folder_with_status(std::shared_ptr<SyncEngine> engine,
                                                 std::shared_ptr<EventEmitter> events, asio::thread_pool& pool,
                                                 std::string folder_id) {
  SyncStatusBoard::Run run(engine->sync_status());
  run.working_on(folder_id);
  co_return co_await sync_folder(engine, events, pool, folder_id);
}

Task<Result<SyncResult>> sync_all(std::shared_ptr<SyncEngine> engine, std::shared_ptr<EventEmitter> events,
                                  asio::thread_pool& pool) {
  SyncStatusBoard::Run run(engine->sync_status());
  auto ids = co_await engine->folder_repo().list_active_folder_ids();
  if (!ids) co_return ids.error();
  // Named first: a temporary inside the co_await would be destroyed twice (GCC 12).
  std::function<void(const std::string&)> status = [&run](const std::string& id) { run.working_on(id); };
  auto results = co_await sync_folders(engine, events, pool, std::move(*ids), status);
  SyncResult total;
  for (const auto& [id, r] : results) {
    if (!r) {
      logger()->error("Sync failed for folder {}: {}", id, r.error());
      ++total.errors;
      continue;
    }
    add_counts(total, *r);
  }
  co_return total;
}

}  // namespace quorvik
