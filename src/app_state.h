#pragma once
// The one shared state object and the application handle: what the set-up builds once
// and every command, tray action and background task is handed.

#include "api_client.h"
#include "auth.h"
#include "circuit_breaker.h"
#include "db/database.h"
#include "db/repositories.h"
#include "offline_queue.h"
#include "platform/async_mutex.h"
#include "platform/clock.h"
#include "platform/runtime.h"
#include "platform/ui.h"
#include "scheduler.h"
#include "sync_engine.h"
#include "watcher.h"

#include <atomic>
#include <filesystem>
#include <memory>

namespace quorvik {

using SharedWatcherManager = std::shared_ptr<AsyncLocked<WatcherManager>>;

struct AppState {
  DatabasePtr db;
  std::shared_ptr<AuthProvider> auth_provider;
  std::shared_ptr<ApiClient> api_client;
  std::shared_ptr<CircuitBreaker> circuit_breaker;
  std::shared_ptr<SyncEngine> sync_engine;
  SharedWatcherManager watcher_manager;
  std::shared_ptr<Scheduler> scheduler;
  std::shared_ptr<OfflineQueue> offline_queue;
  ProfileRepository profile_repo;
  FolderRepository folder_repo;
  HistoryRepository history_repo;
  SettingsRepository settings_repo;
  VendorAverageRepository vendor_average_repo;
  std::filesystem::path app_data_dir;
};
using AppStatePtr = std::shared_ptr<AppState>;

// Lets an orderly stop wait for the file in progress and tells the loops to end.
class Shutdown {
 public:
  bool stopping() const { return stopping_.load(); }
  void begin() { stopping_.store(true); }

  // Held while one file is processed; the stop waits for none to be held.
  class Work {
   public:
    explicit Work(Shutdown* s) : s_(s) { s_->busy_.fetch_add(1); }
    Work(Work&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Work(const Work&) = delete;
    ~Work() {
      if (s_) s_->busy_.fetch_sub(1);
    }

   private:
    Shutdown* s_;
  };
  Work work() { return Work(this); }
  bool idle() const { return busy_.load() == 0; }

 private:
  std::atomic<bool> stopping_{false};
  std::atomic<int> busy_{0};
};

// The application handle: the runtime, the clock and the window layer's interfaces.
struct AppHandle {
  Runtime* runtime = nullptr;
  std::shared_ptr<Clock> clock = system_clock();
  std::shared_ptr<EventEmitter> events;
  std::shared_ptr<Tray> tray;
  std::shared_ptr<MainWindow> window;
  std::shared_ptr<FolderPicker> folder_picker;
  std::shared_ptr<BrowserOpener> browser;
  std::shared_ptr<AppControl> control;
  std::shared_ptr<Shutdown> shutdown = std::make_shared<Shutdown>();
};
using AppHandlePtr = std::shared_ptr<AppHandle>;

}  // namespace quorvik
