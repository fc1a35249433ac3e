#pragma once
// The one shared state object: what the set-up builds once and every command, tray
// action and background task is handed, with the application handle (app_handle.h).

#include "api/api_client.h"
#include "shell/app_handle.h"
#include "api/auth.h"
#include "api/circuit_breaker.h"
#include "db/database.h"
#include "db/folder_repository.h"
#include "db/history_repository.h"
#include "db/profile_repository.h"
#include "db/settings_repository.h"
#include "db/vendor_average_repository.h"
#include "pipeline/offline_queue.h"
#include "platform/async_mutex.h"
#include "intake/scheduler.h"
#include "pipeline/sync_engine.h"
#include "intake/watcher.h"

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

}  // namespace quorvik
