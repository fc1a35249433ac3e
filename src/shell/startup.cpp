#include "shell/startup.h"

#include "intake/admission.h"
#include "intake/archived_documents.h"
#include "pipeline/classifier.h"
#include "api/oauth.h"
#include "db/host_name.h"
#include "db/schema.h"
#include "pipeline/dedup.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "pipeline/spool.h"
#include "intake/folder_sync.h"
#include "intake/zip_extract.h"
#include "shell/tray.h"
#include "util/log.h"
#include "util/time.h"
#include "util/utf8.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <cctype>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace quorvik {
namespace {

auto logger() { return get_logger("quorvik_desktop_lib::startup"); }
auto watcher_logger() { return get_logger("quorvik_desktop_lib::watcher"); }

bool path_exists(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

// The profile of the oldest parked file, for probing the service while no profile is
// the default: otherwise an open breaker would never close, a file whose upload was
// dropped would never see the service answer again, and the queue would never drain.
Task<std::optional<std::string>> oldest_parked_profile(DatabasePtr db) {
  auto conn = co_await db->lock();
  auto st = conn->prepare("SELECT profile_id FROM offline_queue ORDER BY queued_at ASC LIMIT 1");
  if (!st) co_return std::nullopt;
  auto row = st->step();
  if (!row || !*row) co_return std::nullopt;
  auto id = st->text(0);
  if (!id) co_return std::nullopt;
  co_return *id;
}

// Spooled copies whose queue rows are gone (deleted with their folder or profile, or
// while the agent was stopped) would stay forever; nothing spools before this runs.
void remove_stale_spool_files(Runtime& rt, OfflineQueue& queue, const std::filesystem::path& spool) {
  auto kept = rt.block_on(queue.file_paths());
  if (!kept) {
    logger()->warn("Spool not cleaned: the offline queue cannot be read: {}", kept.error());
    return;
  }
  if (size_t n = remove_unlisted_spool_files(spool, *kept); n > 0)
    logger()->info("Removed {} spooled files no queue item names", n);
}

// Uploads that went out before a crash or a stop and whose replies never came: their rows
// say so and their queue items go, so nothing sends them a second time unseen.
void settle_lost_replies(Runtime& rt, const DatabasePtr& db, const OfflineQueue& queue) {
  auto lost = rt.block_on(HistoryRepository(db).settle_lost_replies(UPLOAD_REPLY_LOST_MESSAGE));
  if (!lost) {
    logger()->warn("Uploads sent before the last stop not checked: {}", lost.error());
    return;
  }
  for (const auto& name : lost->file_names)
    logger()->warn("The upload of {} was sent before the last stop but its reply was lost; it is not sent again",
                   name);
  for (const auto& copy : lost->queue_copies) queue.remove_copy(copy);
  for (const auto& name : lost->resent)
    logger()->warn("The upload of {} began before the last stop but did not reach the service whole; it is sent "
                   "again, flagged as a possible duplicate, once the service answers",
                   name);
}

// Files parked for folders that were removed since: nothing routes them any more.
void settle_removed_folders(Runtime& rt, const DatabasePtr& db, const OfflineQueue& queue) {
  auto removed = rt.block_on(FolderRepository(db).settle_removed_folders());
  if (!removed) {
    logger()->warn("Parked files of removed folders not checked: {}", removed.error());
    return;
  }
  if (!removed->empty()) logger()->info("Ended {} parked files whose folder was removed", removed->size());
  for (const auto& copy : *removed) queue.remove_copy(copy);
}

// Documents taken from archives whose rows no longer wait for review (decided while the
// agent was stopped, or their removal cut short); nothing unpacks before this runs.
void remove_decided_archived_documents(Runtime& rt, const DatabasePtr& db, const std::filesystem::path& data_dir) {
  auto waiting = rt.block_on(HistoryRepository(db).list_archived_review_paths());
  if (!waiting) {
    logger()->warn("Archived documents not cleaned: the history cannot be read: {}", waiting.error());
    return;
  }
  const std::set<std::string> kept(waiting->begin(), waiting->end());
  if (size_t n = remove_unkept_archived_documents(data_dir, kept); n > 0)
    logger()->info("Removed {} archived documents no entry waits for", n);
}

// A folder name of the form the archive step gives its extraction folders.
bool looks_like_uuid(const std::string& name) {
  if (name.size() != 36) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Extraction folders of archive steps that a crash or a stop cut short; nothing unpacks
// before this runs, and the root is this user's own.
void remove_leftover_extraction_dirs(const std::filesystem::path& data_dir) {
  const auto root = extraction_root(data_dir);
  std::error_code ec;
  std::vector<std::filesystem::path> leftovers;
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (looks_like_uuid(it->path().filename().string())) leftovers.push_back(it->path());
  size_t removed = 0;
  // remove_all takes a link itself away, never what it points to.
  for (const auto& dir : leftovers)
    if (std::filesystem::remove_all(dir, ec) > 0 && !ec) ++removed;
  if (removed > 0) logger()->info("Removed {} leftover archive extraction folders", removed);
}

Task<bool> folder_is_watched(SharedWatcherManager watchers, std::string folder_id) {
  auto w = co_await watchers->lock();
  co_return w->is_watching(folder_id);
}

// Claims a fingerprint that another taker may hold for a moment (a duplicate check).
Task<std::optional<FileClaim>> claim_soon(AppHandlePtr app, std::shared_ptr<SyncEngine> engine, std::string hash) {
  for (int attempt = 0; attempt < 50 && !app->shutdown->stopping(); ++attempt) {
    if (auto claim = engine->claim_file(hash)) co_return std::move(claim);
    co_await app->clock->sleep(std::chrono::milliseconds(100));
  }
  co_return std::nullopt;
}

}  // namespace

static bool is_absolute_url(const std::string& text) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  curl_url_cleanup(u);
  return ok;
}

// ---- deep links ----

void handle_deep_link_event(const AppHandlePtr& app, std::string_view payload) {
  auto parsed = parse_json(payload);
  if (!parsed || !parsed->is_array()) return;
  const Json& urls = *parsed;
  for (const auto& u : urls)
    if (!u.is_string() || !is_absolute_url(u.get<std::string>())) return;
  for (const auto& u : urls) handle_oauth_deep_link(*app->events, u.get<std::string>());
}

// ---- set-up ----

Result<PreparedDatabase> prepare_database(const AppHandlePtr& app, const SetupOptions& options) {
  Runtime& rt = *app->runtime;
  std::filesystem::path dir;
  if (options.app_data_dir) {
    dir = *options.app_data_dir;
  } else {
    auto d = app_data_dir();
    if (!d) return Error("Failed to get app data dir", d.error());
    dir = *d;
  }
  if (auto r = make_data_dir_private(dir); !r) return Error("Failed to create app data dir", r.error());
  logger()->info("App data directory: {}", dir.string());

  // The key's host name is the one the database was created under (noted beside it),
  // so a renamed computer still opens its history.
  auto opened = options.db_key ? open_database(dir / DB_FILE_NAME, *options.db_key)
                               : open_database_for_host(dir / DB_FILE_NAME, current_host_names(), current_user_name());
  if (!opened) return Error("Failed to initialize database", opened.error());
  DatabasePtr db = *opened;

  auto schema = rt.block_on([](DatabasePtr db) -> Task<Result<void>> {
    auto conn = co_await db->lock();
    co_return init_schema(*conn);
  }(db));
  if (!schema) return Error("Failed to initialize database schema", schema.error());
  rt.block_on(migrate_legacy_credentials(db, dir));
  return PreparedDatabase{std::move(dir), std::move(db)};
}

std::optional<std::string> likely_cause_of_failed_start(const Error& failure, const std::filesystem::path& data_dir) {
  if (!is_not_a_database(failure)) return std::nullopt;
  return fmt::format(
      "The database {} cannot be opened with this user's key: it was most likely created by another user or on "
      "another computer, or it is damaged. The file has been left as it is.",
      (data_dir / DB_FILE_NAME).string());
}

Result<AppStatePtr> setup(const AppHandlePtr& app, SetupOptions options) {
  Runtime& rt = *app->runtime;
  auto prepared = options.prepared_database ? options.prepared_database() : prepare_database(app, options);
  if (!prepared) return std::move(prepared).error();
  const std::filesystem::path dir = std::move(prepared->dir);
  DatabasePtr db = std::move(prepared->db);

  auto auth = std::make_shared<SecureDbAuthProvider>(db);
  logger()->info("Using HttpApiClient (release build)");
  Result<std::shared_ptr<ApiClient>> api = options.make_api_client
                                               ? options.make_api_client(rt)
                                               : [&]() -> Result<std::shared_ptr<ApiClient>> {
                                                   // Quit aborts calls in flight.
                                                   auto c = HttpApiClient::create(
                                                       rt.network_pool(), {},
                                                       [stop = app->shutdown] { return stop->stopping(); });
                                                   if (!c) return c.error();
                                                   return std::shared_ptr<ApiClient>(*c);
                                                 }();
  if (!api) return Error("Failed to create HTTP client", api.error());
  auto breaker = std::make_shared<CircuitBreaker>();
  auto queue = std::make_shared<OfflineQueue>(db, app->clock, dir / "spool");
  // Before anything can send or spool: what a crash or a stop left half-done.
  settle_lost_replies(rt, db, *queue);
  settle_removed_folders(rt, db, *queue);
  remove_stale_spool_files(rt, *queue, queue->spool());
  remove_leftover_extraction_dirs(dir);
  remove_decided_archived_documents(rt, db, dir);
  auto interrupted = rt.block_on(HistoryRepository(db).list_interrupted_entries(NO_BANK_ACCOUNT_MESSAGE));
  if (!interrupted) logger()->warn("Interrupted entries not read: {}", interrupted.error());
  auto [sender, receiver] = BoundedChannel<std::string>::create(WATCHER_CHANNEL_CAPACITY);
  auto watchers = std::make_shared<AsyncLocked<WatcherManager>>(std::move(sender));
  auto engine = std::make_shared<SyncEngine>(db, *api, auth, queue, breaker, app->clock, &rt.blocking_pool(), dir,
                                             app->shutdown);
  auto scheduler = std::make_shared<Scheduler>(app->clock);

  auto state = std::make_shared<AppState>(AppState{db, auth, *api, breaker, engine, watchers, scheduler, queue,
                                                   ProfileRepository(db), FolderRepository(db),
                                                   HistoryRepository(db), SettingsRepository(db),
                                                   VendorAverageRepository(db), dir});
  if (options.setup_tray) {
    if (auto r = options.setup_tray(state); !r) return Error("Failed to setup system tray", r.error());
  }
  // Before the first link: the one that started this run may answer a sign-in that the
  // run before began.
  process_oauth_sign_ins().keep_in(dir);
  if (options.listen_deep_links) options.listen_deep_links(state);
  start_background_tasks(app, state, std::move(receiver),
                         interrupted ? std::move(*interrupted) : std::vector<InterruptedEntry>{});
  logger()->info("Quorvik Desktop initialized successfully");
  return state;
}

void start_background_tasks(const AppHandlePtr& app, const AppStatePtr& s, WatcherReceiver receiver,
                            std::vector<InterruptedEntry> interrupted) {
  PendingFileTracker tracker(STABILITY_WINDOW_MS, app->clock);
  Runtime& rt = *app->runtime;
  rt.spawn(watcher_event_receiver(std::move(receiver), tracker));
  rt.spawn(file_processing_loop(app, tracker, s->db, s->sync_engine));
  rt.spawn(start_watchers_and_catch_up(app, s, std::move(interrupted)));
  rt.spawn(rewatch_lost_folders(app, s->watcher_manager, s->sync_engine));
  rt.spawn(load_scheduled_folders(s->db, s->scheduler));
  rt.spawn(offline_queue_drain(app, s->circuit_breaker, s->offline_queue, s->db, s->sync_engine));
  rt.spawn(health_check_polling(app, s->db, s->auth_provider, s->api_client, s->circuit_breaker, s->offline_queue));
  rt.spawn(release_memory_when_idle(app, s->db));
  auto engine = s->sync_engine;
  auto db = s->db;
  rt.spawn(s->scheduler->start([app, engine, db](std::vector<std::string> due) {
    app->runtime->spawn(run_scheduled_sync(app, std::move(due), engine, db));
  }));
}

// ---- watcher receiver and processing loop ----

Task<void> watcher_event_receiver(WatcherReceiver receiver, PendingFileTracker tracker) {
  logger()->info("Watcher event receiver started");
  for (;;) {
    auto path = co_await receiver.receive();
    if (!path) co_return;
    co_await tracker.record_change(std::move(*path));
  }
}

namespace {
// One quiet path: waits out another program's lock, fingerprints it, skips a duplicate,
// and hands it to the engine (an archive to the archive step).
Task<void> process_stable_path(AppHandlePtr app, std::string text, FileStamp seen, DatabasePtr db,
                               std::shared_ptr<SyncEngine> engine, ProcessingWindow::Seat seat) {
  auto& pool = app->runtime->blocking_pool();
  std::filesystem::path path(text);
  auto ready = co_await wait_until_ready(pool, app->clock, path, seen);
  if (ready == FileReadiness::Missing) {
    // Gone before it could be taken: nothing to wait for.
    watcher_logger()->debug("File no longer exists, skipped: {}", text);
    co_return;
  }
  if (ready != FileReadiness::Ready) co_return;

  std::string name = file_name_of(path);
  std::string extension = file_extension_of(path);
  auto hash = co_await hash_file(pool, path);
  if (!hash) {
    engine->fingerprint_failed(app->events, name, hash.error());
    co_return;
  }
  bool held_elsewhere = false;
  auto claim = co_await engine->claim_new_file(*hash, path, seat, &held_elsewhere);
  if (!claim) {
    if (held_elsewhere)
      logger()->info("{} is being taken by another pass under the same fingerprint; it is looked at again once that "
                     "pass ends",
                     name);
    else
      logger()->info("Duplicate skipped: {} (hash: {}...)", name, hash->substr(0, 12));
    co_return;
  }
  const bool archive = utf8_lower(extension) == "zip";
  FileToProcess file;
  if (!archive) file = co_await describe_file(pool, path, name, claim->hash(), extension);
  FolderRepository folders(db);
  auto found = co_await folders.find_folder_for_file(lossy_utf8(text));
  if (!found) {
    // Not "no folder": the folders could not be read, and the file is tried again.
    logger()->error("Failed to find the folder of {}: {}", text, found.error());
    engine->take_again_later(path);
    co_return;
  }
  auto folder_id = std::move(*found);
  if (!folder_id) {
    logger()->warn("No folder config found for file: {}", text);
    co_return;
  }
  // A pass that waited for an earlier one over the path starts nothing once the stop has
  // come: the file, still unrecorded, is taken by the next start's sync.
  if (app->shutdown->stopping()) co_return;
  auto work = app->shutdown->work();
  if (archive) {
    // Its documents go to the service, as in a folder sync; the archive itself gets no row,
    // and the page hears of its failure as it would from a sync.
    co_await take_found_archive(engine, app->events, pool, *folder_id, path, name, claim->hash(), seat);
    co_return;
  }
  file.folder_id = *folder_id;
  auto r = co_await engine->process_file(app->events, std::move(file));
  if (!r && !is_stopping_refusal(r.error())) logger()->error("Failed to process {}: {}", name, r.error());
}

// The quiet paths the watcher reported, waiting for their place in the engine's window,
// and whether a feeder is handing them to it. Each file is still taken under its own
// fingerprint claim.
struct WatcherFeed {
  struct Waiting {
    std::string path;
    FileStamp seen;
  };
  std::mutex m;
  std::deque<Waiting> waiting;
  std::unordered_set<std::string> waiting_paths;  // a path reported again waits once
  bool feeding = false;

  // Adds the paths with their stamps; true when a feeder is to be started for them.
  bool offer(std::vector<std::string> paths, std::vector<FileStamp> seen) {
    std::lock_guard l(m);
    for (size_t i = 0; i < paths.size(); ++i)
      if (waiting_paths.insert(paths[i]).second) waiting.push_back(Waiting{std::move(paths[i]), seen[i]});
    if (feeding || waiting.empty()) return false;
    feeding = true;
    return true;
  }
  // The next path for a place that has come free, or none: the feeder then ends, counted
  // out under the same hold, so no offer can count on it once it has found nothing.
  std::optional<Waiting> next(bool stopping) {
    std::lock_guard l(m);
    if (stopping || waiting.empty()) {
      feeding = false;
      return std::nullopt;
    }
    Waiting w = std::move(waiting.front());
    waiting.pop_front();
    waiting_paths.erase(w.path);
    return w;
  }
};

// Hands the waiting paths to the window, each once a place is free (a path is taken off
// the list only then, so one reported again meanwhile still waits once), and ends with
// the list, once its files have ended.
Task<void> feed_window(AppHandlePtr app, std::shared_ptr<WatcherFeed> feed, DatabasePtr db,
                       std::shared_ptr<SyncEngine> engine) {
  WindowPass pass(engine->window());
  for (;;) {
    auto place = co_await pass.place();
    auto next = feed->next(!place.has_value());
    if (!next) break;
    auto job = [app, path = std::move(next->path), seen = next->seen, db, engine](ProcessingWindow::Seat seat) {
      return process_stable_path(app, path, seen, db, engine, seat);
    };
    pass.run(std::move(*place), std::move(job));
  }
  co_await pass.finished();
}

// Stamps the paths in one blocking job, so files whose lease cannot be had share one
// settle window, and offers them to the feed; true when a feeder is to be started.
Task<bool> offer_paths(AppHandlePtr app, std::shared_ptr<WatcherFeed> feed, std::vector<std::string> paths) {
  auto seen = co_await stamp_files(app->runtime->blocking_pool(), app->clock, paths);
  co_return feed->offer(std::move(paths), std::move(seen));
}
}  // namespace

Task<void> file_processing_loop(AppHandlePtr app, PendingFileTracker tracker, DatabasePtr db,
                                std::shared_ptr<SyncEngine> engine) {
  logger()->info("File processing loop started (500ms stability check)");
  auto feed = std::make_shared<WatcherFeed>();
  auto last_unwritten_retry = app->clock->now();
  for (;;) {
    co_await app->clock->sleep(PROCESSING_TICK);
    if (app->shutdown->stopping()) co_return;
    auto paths = co_await tracker.take_stable_files();
    if (app->clock->now() - last_unwritten_retry >= UNWRITTEN_RETRY_INTERVAL) {
      last_unwritten_retry = app->clock->now();
      // Files that left no row: writing may work again by now.
      auto unwritten = engine->take_unwritten_files();
      if (!unwritten.empty()) logger()->info("Trying {} files whose history row could not be written again",
                                             unwritten.size());
      for (auto& p : unwritten) paths.push_back(p.native());
      // Rows a later write failed for are taken again by their rows, as the start-up takes
      // the rows a stop interrupted.
      auto unfinished = co_await engine->take_unfinished_entries();
      if (!unfinished.empty()) {
        logger()->info("Trying {} files whose history row could not be updated again", unfinished.size());
        app->runtime->spawn(finish_interrupted_entries(app, engine, std::move(unfinished)));
      }
    }
    if (paths.empty()) continue;
    if (co_await offer_paths(app, feed, std::move(paths))) app->runtime->spawn(feed_window(app, feed, db, engine));
  }
}

Task<void> process_stable_paths(AppHandlePtr app, std::vector<std::string> paths, DatabasePtr db,
                                std::shared_ptr<SyncEngine> engine) {
  auto feed = std::make_shared<WatcherFeed>();
  if (co_await offer_paths(app, feed, std::move(paths))) co_await feed_window(app, feed, db, engine);
}

// ---- realtime watchers and scheduled folders ----

Task<void> start_realtime_watchers(DatabasePtr db, SharedWatcherManager watchers) {
  FolderRepository folders(db);
  auto listed = co_await folders.list_realtime_folders();
  std::vector<RealtimeFolder> list = listed ? std::move(*listed) : std::vector<RealtimeFolder>{};
  // Looked at side by side first, so that shares which do not answer cost one wait
  // between them all (a later look at a path still out answers at once).
  std::vector<std::filesystem::path> paths;
  for (const auto& f : list) paths.emplace_back(f.folder_path);
  const auto looks = look_at_paths(paths);
  auto w = co_await watchers->lock();
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& f = list[i];
    // A folder that is not there yet (a drive or share mounted later), or does not
    // answer, is watched once it appears.
    auto r = w->watch_folder(f.id, f.folder_path, f.watch_subdirs);
    if (r) continue;
    if (!looks[i].answered())
      logger()->warn("Folder path does not answer, watching it once it does: {}", f.folder_path);
    else if (looks[i].state == PathLook::State::Missing)
      logger()->warn("Folder path does not exist, watching it once it appears: {}", f.folder_path);
    else
      logger()->error("Failed to start watcher for {}: {}", f.id, r.error());
  }
  std::vector<std::string> ids;
  for (const auto& f : list) ids.push_back(f.id);
  size_t active = 0;
  for (bool watching : w->watching(ids)) active += watching ? 1 : 0;
  logger()->info("Startup: {} active folder watchers initialized", active);
}

namespace {
// One interrupted row in its place in the window.
Task<void> finish_interrupted(AppHandlePtr app, std::shared_ptr<SyncEngine> engine, InterruptedEntry row,
                              ProcessingWindow::Seat seat) {
  // The file is sent from its own path, so a pass over the path that began meanwhile
  // ends first (and a later one waits for this).
  std::filesystem::path path(row.file_path);  // named first: GCC 12 frees a co_await's temporary twice
  auto hold = co_await engine->hold_path(path, seat);
  if (app->shutdown->stopping()) co_return;
  auto claim = co_await claim_soon(app, engine, row.file_hash);
  if (!claim) {
    logger()->warn("Interrupted entry {} left for the next start: its file is being processed", row.id);
    co_return;
  }
  auto work = app->shutdown->work();
  std::string name = row.file_name;
  const std::string hash = row.file_hash;
  auto r = co_await engine->finish_interrupted_entry(app->events, std::move(row));
  if (!r && !is_stopping_refusal(r.error())) logger()->error("Failed to process {}: {}", name, r.error());
  co_await release_archived_documents(engine->history_repo(), engine->data_dir(), hash);
}
}  // namespace

Task<void> finish_interrupted_entries(AppHandlePtr app, std::shared_ptr<SyncEngine> engine,
                                      std::vector<InterruptedEntry> interrupted) {
  if (!interrupted.empty()) logger()->info("Startup: finishing {} interrupted files", interrupted.size());
  // Side by side in the window, as the watcher's files are; the stop ends the pass between rows.
  WindowPass pass(engine->window());
  for (auto& row : interrupted) {
    auto place = co_await pass.place();
    if (!place) break;
    auto job = [app, engine, row = std::move(row)](ProcessingWindow::Seat seat) {
      return finish_interrupted(app, engine, row, seat);
    };
    pass.run(std::move(*place), std::move(job));
  }
  co_await pass.finished();
}

Task<void> start_watchers_and_catch_up(AppHandlePtr app, AppStatePtr state, std::vector<InterruptedEntry> interrupted) {
  co_await start_realtime_watchers(state->db, state->watcher_manager);
  co_await finish_interrupted_entries(app, state->sync_engine, std::move(interrupted));
  // Files saved while the agent was not running: one pass over each watched folder.
  auto listed = co_await state->folder_repo.list_realtime_folders();
  if (!listed) co_return;
  std::vector<std::string> watched;
  for (const auto& folder : *listed)
    if (co_await folder_is_watched(state->watcher_manager, folder.id)) watched.push_back(folder.id);
  std::function<void(const std::string&)> no_status;  // named: a temporary inside co_await is freed twice (GCC 12)
  auto results = co_await sync_folders(state->sync_engine, app->events, app->runtime->blocking_pool(),
                                       std::move(watched), no_status);
  for (const auto& [id, r] : results) {
    if (!r) logger()->error("Startup sync failed for folder {}: {}", id, r.error());
    else logger()->info("Startup sync for folder {}: {} processed, {} queued", id, r->processed, r->queued);
  }
}

Task<void> rewatch_lost_folders(AppHandlePtr app, SharedWatcherManager watchers, std::shared_ptr<SyncEngine> engine) {
  for (;;) {
    co_await app->clock->sleep(REWATCH_POLL_INTERVAL);
    if (app->shutdown->stopping()) co_return;
    std::vector<std::string> back;
    {
      auto w = co_await watchers->lock();
      back = w->rearm_lost();
    }
    // Whatever arrived while the folder was not watched is taken by one sync pass.
    for (const auto& id : back) {
      if (app->shutdown->stopping()) co_return;
      auto r = co_await sync_folder_with_status(engine, app->events, app->runtime->blocking_pool(), id);
      if (r) watcher_logger()->info("Folder {} synced after it was watched again: {} processed", id, r->processed);
      else watcher_logger()->error("Sync of folder {} after it was watched again failed: {}", id, r.error());
    }
  }
}

Task<void> load_scheduled_folders(DatabasePtr db, std::shared_ptr<Scheduler> scheduler) {
  FolderRepository folders(db);
  auto rows = co_await folders.list_scheduled_folders();
  for (const auto& row : rows) {
    auto interval = parse_schedule_interval(row.schedule_interval);
    if (!interval) continue;
    co_await scheduler->add_task(row.id, *interval);
  }
  if (!rows.empty()) logger()->info("Startup: {} scheduled folder tasks initialized", rows.size());
}

Task<void> run_scheduled_sync(AppHandlePtr app, std::vector<std::string> folder_ids,
                              std::shared_ptr<SyncEngine> engine, DatabasePtr db) {
  HistoryRepository history(db);
  auto scheduler_log = get_logger("quorvik_desktop_lib::scheduler");
  for (const auto& id : folder_ids) {
    if (app->shutdown->stopping()) co_return;
    scheduler_log->info("Scheduler: triggering sync for folder {}", id);
    auto r = co_await sync_folder_with_status(engine, app->events, app->runtime->blocking_pool(), id);
    if (!r) {
      scheduler_log->error("Scheduler: sync failed for {}: {}", id, r.error());
      continue;
    }
    scheduler_log->info("Scheduler: sync complete for {}: {} processed, {} queued", id, r->processed, r->queued);
    update_tray_tooltip(*app, co_await history.count_pending_entries());
  }
}

// ---- offline-queue drain ----

Task<void> offline_queue_drain(AppHandlePtr app, std::shared_ptr<CircuitBreaker> breaker,
                               std::shared_ptr<OfflineQueue> queue, DatabasePtr db,
                               std::shared_ptr<SyncEngine> engine) {
  (void)db;
  auto log = get_logger("quorvik_desktop_lib::offline_queue");
  log->info("Offline queue drain task started (60s interval)");
  for (;;) {
    co_await app->clock->sleep(DRAIN_INTERVAL);
    if (app->shutdown->stopping()) co_return;
    co_await drain_offline_queue_once(app, breaker, queue, engine);
  }
}

Task<void> drain_offline_queue_once(AppHandlePtr app, std::shared_ptr<CircuitBreaker> breaker,
                                    std::shared_ptr<OfflineQueue> queue, std::shared_ptr<SyncEngine> engine) {
  auto log = get_logger("quorvik_desktop_lib::offline_queue");
  if (!breaker->is_online()) co_return;
  int64_t total = co_await queue->count();
  if (total == 0) co_return;
  log->info("Offline queue drain: {} items to process", total);
  auto due = co_await queue->dequeue_ready();
  if (!due) {
    log->error("Failed to dequeue offline items: {}", due.error());
    co_return;
  }
  for (auto& item : *due) {
    if (app->shutdown->stopping()) co_return;
    if (!path_exists(item.file_path)) {
      log->warn("Offline queue file no longer exists: {}", item.file_path);
      // Its row would otherwise wait for a file that can never come back.
      if (auto row = co_await engine->history_repo().find_pending_entry_by_hash(item.file_hash))
        (void)co_await engine->history_repo().mark_entry_error(*row,
                                                         fmt::format("File no longer exists: {}", item.file_path));
      (void)co_await queue->remove(item.id);
      co_await release_archived_documents(engine->history_repo(), engine->data_dir(), item.file_hash);
      continue;
    }
    // A copy of it may be at the service: the second waits until the service answers again.
    if (co_await engine->waits_for_answer(item)) {
      log->debug("Offline queue: {} waits until the service answers again", item.file_name);
      continue;
    }
    // A file another taker is processing right now waits for a later pass.
    auto claim = engine->claim_file(item.file_hash);
    if (!claim) continue;
    auto work = app->shutdown->work();
    OfflineQueueItem done = item;
    auto r = co_await engine->retry_offline_item(app->events, std::move(item));
    if (r) {
      log->info("Offline queue: processed {}", done.file_name);
      // A result has already settled the row in its own transaction; the copy goes too.
      co_await queue->discard(std::move(done));
    } else if (app->shutdown->stopping()) {
      // Ended by the stop, not by the service: no attempt is counted against the item.
      log->info("Offline queue: {} waits for the next start", done.file_name);
    } else {
      log->error("Offline queue: failed to process {}: {}", done.file_name, r.error());
      (void)co_await queue->mark_failed(done.id, r.error().message);
    }
    // A document taken from an archive that no longer waits for review goes with it.
    co_await release_archived_documents(engine->history_repo(), engine->data_dir(), done.file_hash);
  }
  int64_t after = co_await queue->count();
  app->events->emit(OFFLINE_QUEUE_CHANGED_EVENT, Json{{"count", after}});
}

// ---- health polling ----

Task<void> health_check_polling(AppHandlePtr app, DatabasePtr db, std::shared_ptr<AuthProvider> auth,
                                std::shared_ptr<ApiClient> api, std::shared_ptr<CircuitBreaker> breaker,
                                std::shared_ptr<OfflineQueue> queue) {
  ProfileRepository profiles(db);
  HistoryRepository history(db);
  logger()->info("Health check polling started (60s interval)");
  for (;;) {
    co_await app->clock->sleep(HEALTH_CHECK_INTERVAL);
    if (app->shutdown->stopping()) co_return;
    std::string profile_id, base_url, vault_ref;
    auto def = co_await profiles.find_default_profile();
    if (def && *def) {
      profile_id = (*def)->id;
      base_url = (*def)->quorvik_url;
      vault_ref = (*def)->vault_key_ref;
    } else {
      auto parked = co_await oldest_parked_profile(db);
      if (!parked) continue;
      auto active = co_await profiles.find_active_profile(*parked);
      if (!active) continue;
      profile_id = *parked;
      base_url = active->quorvik_url;
      vault_ref = active->vault_key_ref;
    }
    auto authorization = co_await auth->get_auth_header(vault_ref);
    if (!authorization) continue;
    auto health = co_await api->health_check(base_url, *authorization);
    if (health) breaker->record_success();
    else breaker->record_failure();
    int64_t queued = co_await queue->count();
    Json payload{{"connected", breaker->is_online()},
                 {"last_check", format_rfc3339(app->clock->wall_now())},
                 {"profile_id", profile_id},
                 {"queued_count", static_cast<uint32_t>(std::max<int64_t>(queued, 0))}};
    app->events->emit(CONNECTION_STATUS_EVENT, payload);
    update_tray_tooltip(*app, co_await history.count_pending_entries());
  }
}

// ---- idle memory ----

Task<void> release_memory_when_idle(AppHandlePtr app, DatabasePtr db) {
  // The start-up itself counts as use: what it read goes once it is over.
  uint64_t seen = db->activity();
  bool released = false;
  for (;;) {
    co_await app->clock->sleep(IDLE_RELEASE_DELAY);
    if (app->shutdown->stopping()) co_return;
    if (const uint64_t now = db->activity(); now != seen) {
      seen = now;
      released = false;
      continue;
    }
    if (released) continue;
    co_await db->release_memory();
    co_await run_blocking(app->runtime->blocking_pool(), return_free_heap);
    seen = db->activity();  // the release's own hold of the lock is no use
    released = true;
  }
}

// ---- stop ----

Task<void> stop_background_work(AppHandlePtr app, AppStatePtr state, std::chrono::milliseconds wait) {
  app->shutdown->begin();
  state->scheduler->stop();
  {
    auto watchers = co_await state->watcher_manager->lock();
    watchers->stop_all();
  }
  // Real time, not the injected clock: this bounds how long the user waits for the end.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (!app->shutdown->idle() && std::chrono::steady_clock::now() < deadline) {
    tick.expires_after(std::chrono::milliseconds(20));
    co_await tick.async_wait(asio::use_awaitable);
  }
}

}  // namespace quorvik
