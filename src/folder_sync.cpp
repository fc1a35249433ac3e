#include "folder_sync.h"

#include "admission.h"
#include "db/folder_repository.h"
#include "dedup.h"
#include "platform/path_probe.h"
#include "platform/ui.h"
#include "util/log.h"
#include "util/utf8.h"
#include "watcher.h"
#include "zip_extract.h"


#include <numeric>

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

void add_counts(SyncResult& total, const SyncResult& more) {
  total.processed += more.processed;
  total.posted += more.posted;
  total.queued += more.queued;
  total.errors += more.errors;
  total.skipped_duplicates += more.skipped_duplicates;
}

// Fingerprint, duplicate check, and the engine (an archive through the archive step).
Task<TakenFile> take_listed_file(std::shared_ptr<SyncEngine> engine, std::shared_ptr<EventEmitter> events,
                                 asio::thread_pool& pool, std::string folder_id, std::filesystem::path path) {
  TakenFile t;
  SyncResult& r = t.counts;
  // The stop waits for this file to record how it ended.
  auto work = engine->shutdown().work();
  std::string name = file_name_of(path);
  std::string extension = file_extension_of(path);
  auto hash = co_await hash_file(pool, path);
  if (!hash) {
    logger()->error("Failed to hash {}: {}", name, hash.error());
    ++r.errors;
    co_return t;
  }
  bool held_elsewhere = false;
  auto claim = co_await engine->claim_new_file(*hash, path, &held_elsewhere);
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
  if (utf8_lower(extension) == "zip") {
    auto zip = co_await process_zip_archive(engine, events, pool, folder_id, path, name, claim->hash());
    if (zip) {
      r.queued += zip->processed;
      r.errors += zip->errors;
      // An archive that cannot be unpacked is an error the user must see, not nothing.
      if (zip->failure) {
        logger()->warn("Failed to process ZIP {}: {}", name, *zip->failure);
        ++r.errors;
        t.failure = zip->failure;
      }
    } else {
      logger()->error("Failed to process ZIP {}: {}", name, zip.error());
      ++r.errors;
    }
  } else {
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
  }
  ++r.processed;
  t.shown = true;
  co_return t;
}

}  // namespace

Task<Result<SyncResult>> sync_folder(std::shared_ptr<SyncEngine> engine, std::shared_ptr<EventEmitter> events,
                                     asio::thread_pool& pool, std::string folder_id) {
  auto folder = co_await engine->folder_repo().get_active_folder_path(folder_id);
  if (!folder) co_return Error("Folder not found or not active", folder.error());
  const std::filesystem::path root = folder->folder_path;
  logger()->info("Sync started for folder: {} ({}) recursive={}", folder_id, folder->folder_path,
                 folder->watch_subdirs ? "true" : "false");
  SyncResult r;
  events->emit(SYNC_PROGRESS_EVENT, progress(folder_id, "scanning", std::nullopt, r, 0));

  // A share that does not answer is not listed: the listing would hang this pass, and
  // the stop waits for passes.
  const auto look = look_at_path(root);
  if (!look.answered()) {
    logger()->warn("Folder path does not answer: {}", folder->folder_path);
    co_return r;
  }
  if (look.state == PathLook::State::Missing) {
    logger()->warn("Folder path does not exist: {}", folder->folder_path);
    co_return r;
  }
  bool recursive = folder->watch_subdirs;
  // Lambdas are named before co_await: GCC 12 destroys such temporaries twice.
  auto list = [root, recursive] { return recursive ? collect_files_recursive(root) : list_folder_files(root); };
  auto files = co_await run_blocking(pool, list);
  auto total = static_cast<uint32_t>(files.size());
  logger()->info("Found {} supported files in {}", total, folder->folder_path);

  // Only finished files are taken, as from the watcher: a file another program still
  // writes is waited for after the others, so it holds up none of them. The stamps are
  // taken together, so files whose lease cannot be had share one settle window.
  const auto clock = engine->clock();
  auto seen = co_await stamp_files(pool, clock, std::vector<std::string>(files.begin(), files.end()));
  std::vector<size_t> turn(files.size());
  std::iota(turn.begin(), turn.end(), size_t{0});
  for (int round = 0; round < 2; ++round) {
    const bool waiting = round == 1;
    std::vector<size_t> held;
    for (size_t i : turn) {
      // The stop ends the pass between files; those not taken are taken at the next start.
      if (engine->stopping()) break;
      const auto& path = files[i];
      FileReadiness ready;
      if (waiting) ready = co_await wait_until_ready(pool, clock, path);
      else ready = co_await file_readiness(pool, clock, path, seen[i]);
      if (ready == FileReadiness::Busy) {
        if (waiting) ++r.errors;  // still written after the lock wait
        else held.push_back(i);
        continue;
      }
      auto taken = co_await take_listed_file(engine, events, pool, folder_id, path);
      add_counts(r, taken.counts);
      if (taken.shown)
        events->emit(SYNC_PROGRESS_EVENT, progress(folder_id, "uploading", file_name_of(path), r, total, taken.failure));
    }
    turn = std::move(held);
  }
  logger()->info("Sync complete for folder {}: {} processed, {} queued, {} duplicates, {} errors", folder_id,
                 r.processed, r.queued, r.skipped_duplicates, r.errors);
  co_return r;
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
  SyncResult total;
  for (const auto& id : *ids) {
    run.working_on(id);
    auto r = co_await sync_folder(engine, events, pool, id);
    if (!r) {
      logger()->error("Sync failed for folder {}: {}", id, r.error());
      ++total.errors;
      continue;
    }
    total.processed += r->processed;
    total.posted += r->posted;
    total.queued += r->queued;
    total.errors += r->errors;
    total.skipped_duplicates += r->skipped_duplicates;
  }
  co_return total;
}

}  // namespace quorvik
