#pragma once
// Realtime folders: one file-system watcher per folder id feeding accepted file paths
// into the watcher channel; the tracker that turns bursts of change reports into one
// stable path; and the test whether another program still writes a file.

#include "platform/channel.h"
#include "platform/clock.h"
#include "platform/fs_watch.h"
#include "platform/async_mutex.h"
#include "util/result.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvik {

inline constexpr size_t WATCHER_CHANNEL_CAPACITY = 1000;
inline constexpr uint64_t STABILITY_WINDOW_MS = 500;

using WatcherSender = BoundedChannel<std::string>::Sender;
using WatcherReceiver = BoundedChannel<std::string>::Receiver;

// Not thread-safe: every caller holds the app's watcher-manager lock around each call.
class WatcherManager {
 public:
  explicit WatcherManager(WatcherSender sender);
  ~WatcherManager();
  WatcherManager(const WatcherManager&) = delete;
  WatcherManager& operator=(const WatcherManager&) = delete;

  // Replaces any watcher of `folder_id`. Errors: "Failed to create file watcher",
  // "Failed to watch path: {path}" (the watcher's own error as the cause).
  Result<void> watch_folder(const std::string& folder_id, const std::filesystem::path& path,
                            bool watch_subdirs);
  // Always succeeds; returns promptly even while the channel is full.
  Result<void> unwatch_folder(const std::string& folder_id);
  bool is_watching(const std::string& folder_id) const;
  void stop_all();

 private:
  std::map<std::string, std::unique_ptr<FsWatcher>> watchers_;
  std::map<std::string, std::filesystem::path> watched_paths_;
  WatcherSender sender_;
};

// The watch callback of one folder's watcher: runs on the watcher's thread, sends every
// reported path that is an accepted file, blocking while the channel is full (until
// `stop` is requested).
void on_watch_event(const std::string& folder_id, WatcherSender& sender, const FsReport& report,
                    std::stop_token stop);

// Path → monotonic time of its last report. Copies share one map.
class PendingFileTracker {
 public:
  explicit PendingFileTracker(uint64_t stability_ms, std::shared_ptr<Clock> clock = system_clock());

  Task<void> record_change(std::string path);
  // The paths quiet for at least the stability window, removed from the tracker.
  Task<std::vector<std::string>> take_stable_files();

 private:
  struct Shared {
    AsyncMutex mutex;
    std::unordered_map<std::string, Clock::Monotonic> pending;
  };
  std::shared_ptr<Shared> shared_;
  uint64_t stability_ms_;
  std::shared_ptr<Clock> clock_;
};

enum class FileReadiness {
  Ready,    // nobody holds it open for writing (or that cannot be told here)
  Busy,     // another writer has it open, or it cannot be opened now
  Missing,  // it no longer exists: not worth waiting for
};

// Blocking forms, for the blocking pool.
FileReadiness check_file_readiness(const std::filesystem::path& path);

// Run the check on `pool`.
Task<FileReadiness> file_readiness(asio::thread_pool& pool, std::filesystem::path path);
Task<bool> is_file_ready(asio::thread_pool& pool, std::filesystem::path path);

}  // namespace quorvik
