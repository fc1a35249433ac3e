#pragma once
// Start-up: the set-up that builds every long-lived component once, and the background
// tasks that keep the agent working for the life of the process.

#include "shell/app_state.h"
#include "platform/processing_window.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace quorvik {

inline constexpr std::chrono::milliseconds PROCESSING_TICK{100};
// How often the files whose history row could not be written (a full disk, a read-only
// database) are tried again.
inline constexpr std::chrono::seconds UNWRITTEN_RETRY_INTERVAL{10};
inline constexpr std::chrono::seconds DRAIN_INTERVAL{60};
inline constexpr std::chrono::seconds HEALTH_CHECK_INTERVAL{60};
inline constexpr std::chrono::seconds REWATCH_POLL_INTERVAL{1};
// The database unused this long (checked as often): its caches and the heap's free
// pages are handed back, so an idle agent is as small after a burst of pages, an export
// or files as before it.
inline constexpr std::chrono::seconds IDLE_RELEASE_DELAY{2};
inline constexpr const char* OFFLINE_QUEUE_CHANGED_EVENT = "offline-queue-changed";

// The part of the set-up that needs no window: the data folder, the database opened with
// its key, its schema, and the legacy credentials moved in.
struct PreparedDatabase {
  std::filesystem::path dir;
  DatabasePtr db;
};

struct SetupOptions {
  // Where the database and the legacy credentials file live; default: app_data_dir().
  std::optional<std::filesystem::path> app_data_dir;
  // The database key; default: derived from the host and user names.
  std::optional<std::string> db_key;
  // Builds the service client; default: HttpApiClient on the runtime's network pool.
  std::function<Result<std::shared_ptr<ApiClient>>(Runtime&)> make_api_client;
  // Builds the tray for the finished state (the window layer's); unset: no tray.
  std::function<Result<void>(const AppStatePtr&)> setup_tray;
  // Starts listening for deep links once the state exists (the window layer's).
  std::function<void(const AppStatePtr&)> listen_deep_links;
  // The database prepared beforehand (the window layer starts it while it builds its
  // window); unset: setup prepares it itself.
  std::function<Result<PreparedDatabase>()> prepared_database;
};

// Blocks the calling thread (never a runtime thread); `options` gives the folder and key.
// Fails with "Failed to get app data dir", "Failed to create app data dir", "Failed to
// initialize database" or "Failed to initialize database schema".
Result<PreparedDatabase> prepare_database(const AppHandlePtr& app, const SetupOptions& options);

// The likely cause of a failed start in plain words, shown beside the technical text;
// nullopt when the technical text is all there is to tell. `data_dir`: the folder of the
// database.
std::optional<std::string> likely_cause_of_failed_start(const Error& failure, const std::filesystem::path& data_dir);

// Builds AppState and starts the background tasks. Blocks the calling thread (never a
// runtime thread) for the database work. A failure is fatal for the caller, with one of
// the fixed messages ("Failed to get app data dir", "Failed to initialize database", …)
// and the cause attached.
Result<AppStatePtr> setup(const AppHandlePtr& app, SetupOptions options);

// `interrupted`: the rows a crash or a stop left half-done, finished once the watchers run.
void start_background_tasks(const AppHandlePtr& app, const AppStatePtr& state, WatcherReceiver receiver,
                            std::vector<InterruptedEntry> interrupted = {});

// The deep-link facility's payload: a JSON array of absolute URLs. Anything else is
// ignored without a word; each URL goes to the sign-in callback handler in order.
void handle_deep_link_event(const AppHandlePtr& app, std::string_view payload);

// The background tasks (exposed for tests).
Task<void> watcher_event_receiver(WatcherReceiver receiver, PendingFileTracker tracker);
Task<void> file_processing_loop(AppHandlePtr app, PendingFileTracker tracker, DatabasePtr db,
                                std::shared_ptr<SyncEngine> engine);
Task<void> start_realtime_watchers(DatabasePtr db, SharedWatcherManager watchers);
// The realtime watchers, then the interrupted rows, then one folder sync pass over each
// watched folder for the files saved while the agent was not running.
Task<void> start_watchers_and_catch_up(AppHandlePtr app, AppStatePtr state, std::vector<InterruptedEntry> interrupted);
Task<void> finish_interrupted_entries(AppHandlePtr app, std::shared_ptr<SyncEngine> engine,
                                      std::vector<InterruptedEntry> interrupted);
Task<void> load_scheduled_folders(DatabasePtr db, std::shared_ptr<Scheduler> scheduler);
// Every REWATCH_POLL_INTERVAL: re-arms the realtime folders whose watch was lost and are
// back, then gives each one folder sync pass.
Task<void> rewatch_lost_folders(AppHandlePtr app, SharedWatcherManager watchers, std::shared_ptr<SyncEngine> engine);
Task<void> offline_queue_drain(AppHandlePtr app, std::shared_ptr<CircuitBreaker> breaker,
                               std::shared_ptr<OfflineQueue> queue, DatabasePtr db,
                               std::shared_ptr<SyncEngine> engine);
// One pass of the drain: every due item retried, oldest first (tests call it).
Task<void> drain_offline_queue_once(AppHandlePtr app, std::shared_ptr<CircuitBreaker> breaker,
                                    std::shared_ptr<OfflineQueue> queue, std::shared_ptr<SyncEngine> engine);
Task<void> health_check_polling(AppHandlePtr app, DatabasePtr db, std::shared_ptr<AuthProvider> auth,
                                std::shared_ptr<ApiClient> api, std::shared_ptr<CircuitBreaker> breaker,
                                std::shared_ptr<OfflineQueue> queue);
// Every IDLE_RELEASE_DELAY: once the database has gone unused for a whole period, its
// memory and the heap's free pages go back (once, until it is used again).
Task<void> release_memory_when_idle(AppHandlePtr app, DatabasePtr db);
Task<void> run_scheduled_sync(AppHandlePtr app, std::vector<std::string> folder_ids,
                              std::shared_ptr<SyncEngine> engine, DatabasePtr db);

// One pass of the file-processing loop over the given quiet paths (tests call it).
Task<void> process_stable_paths(AppHandlePtr app, std::vector<std::string> paths, DatabasePtr db,
                                std::shared_ptr<SyncEngine> engine);

// Orderly stop: loops end at their next wake-up, transfers in flight are ended, watchers
// and the scheduler stop, and the files in progress are given up to `wait` to record how
// they ended. Ends once that is done. It runs on the runtime's workers alone, so nothing
// that holds a pool (a service that does not answer, a huge file being hashed) delays it.
[[nodiscard]] Task<void> stop_background_work(AppHandlePtr app, AppStatePtr state, std::chrono::milliseconds wait);

}  // namespace quorvik
