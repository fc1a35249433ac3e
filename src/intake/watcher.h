#pragma once
// Realtime folders: one watch per folder id, all on one file-system watcher, feeding
// accepted file paths into the watcher channel; the tracker that turns bursts of change
// reports into one stable path; and the test whether another program still writes a file.

#include "platform/channel.h"
#include "platform/clock.h"
#include "platform/fs_watch.h"
#include "platform/path_probe.h"
#include "platform/async_mutex.h"
#include "util/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace quorvik {

inline constexpr size_t WATCHER_CHANNEL_CAPACITY = 1000;
inline constexpr uint64_t STABILITY_WINDOW_MS = 500;

using WatcherSender = BoundedChannel<std::string>::Sender;
using WatcherReceiver = BoundedChannel<std::string>::Receiver;

// Not thread-safe: every caller holds the app's watcher-manager lock around each call.
// That lock is one the commands and the stop need, so no call waits on a folder's file
// system for longer than PATH_LOOK_LIMIT: its paths are looked at through path_probe.
class WatcherManager {
 public:
  explicit WatcherManager(WatcherSender sender);
  ~WatcherManager();
  WatcherManager(const WatcherManager&) = delete;
  WatcherManager& operator=(const WatcherManager&) = delete;

  // Replaces any watch of `folder_id`. Errors: "Failed to create file watcher",
  // "Failed to watch path: {path}" (the watcher's own error as the cause). A folder that
  // cannot be watched yet (not there, a drive or share not mounted) is still kept, and
  // rearm_lost watches it once it can.
  Result<void> watch_folder(const std::string& folder_id, const std::filesystem::path& path,
                            bool watch_subdirs);
  // Always succeeds; returns promptly even while the channel is full.
  Result<void> unwatch_folder(const std::string& folder_id);
  // True only while the folder's watch runs and its path still names the directory that
  // was watched: false for a folder not watched yet, one deleted or moved away, one whose
  // path now names another directory (a parent renamed and the path made again), and one
  // whose path does not answer (a share whose server went away).
  bool is_watching(const std::string& folder_id) const;
  // is_watching of each folder, their paths looked at side by side: however many hang,
  // this answers within one PATH_LOOK_LIMIT.
  std::vector<bool> watching(const std::vector<std::string>& folder_ids) const;
  void stop_all();
  // Drops every watch that is no longer true (its path no longer names its directory, or
  // does not answer) and watches again each folder whose path names a directory now;
  // answers their ids (each is due a folder sync: files may have arrived unwatched).
  std::vector<std::string> rearm_lost();

 private:
  // A directory as the file system knows it, whatever its path.
  struct Watched {
    std::optional<WatchId> watch;  // none while the folder cannot be watched
    PathLook started_on;           // the directory the watch was started on
    std::filesystem::path path;
    bool watch_subdirs;
  };
  bool watch_runs(const Watched& w) const;
  bool watch_holds(const Watched& w, const PathLook& look) const;
  Result<WatchId> start_watch(const std::string& folder_id, const std::filesystem::path& path, bool watch_subdirs);

  std::unique_ptr<FsWatcher> fs_;  // one for every folder; made with the first watch
  std::map<std::string, Watched> watchers_;
  WatcherSender sender_;
};

// The watch callback of one folder: runs on the watcher's thread, sends every reported
// path that is an accepted file, blocking while the channel is full (until `stop` is
// requested); a lost watch is logged as a warning.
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
  Ready,    // nobody holds it open for writing, or it has settled
  Busy,     // another writer has it open, it changed during the settle window, or it cannot be opened now
  Missing,  // it no longer exists: not worth waiting for
  Unknown,  // it opens, but no lease can be had (another user's file, a file system without
            // leases): the lease cannot tell, only the settle window can
};

// How long a file whose lease cannot be had must keep its size and modification time
// before it counts as ready: a slow writer (a scanner on a share) pauses between writes.
inline constexpr std::chrono::milliseconds READINESS_SETTLE_WINDOW{2000};

// A file's size and modification time at one moment (`at`, on the injectable clock).
struct FileStamp {
  bool exists = false;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  // The status change time: the kernel sets it to the real time of every write (and of
  // every change of the modification time), so no writer can date it back.
  int64_t ctime_ns = 0;
  Clock::Monotonic at{};
  bool unchanged_since(const FileStamp& earlier) const {
    return exists && earlier.exists && size == earlier.size && mtime_ns == earlier.mtime_ns;
  }
  // Nothing has written the file for a whole settle window before this stamp was taken.
  bool settled() const;
};

// One look at the file, blocking: never waits for the settle window.
FileReadiness check_file_readiness(const std::filesystem::path& path);

// Stamps of the given files, taken now in one blocking job on `pool`: a pass of the
// processing loop takes them at its start, so that files whose lease cannot be had share
// one settle window instead of waiting one each.
Task<std::vector<FileStamp>> stamp_files(asio::thread_pool& pool, std::shared_ptr<Clock> clock,
                                         std::vector<std::string> paths);

// The pipeline's readiness test, run on `pool` (never answers Unknown). Where no lease
// can be had, the file is ready only when its size and modification time stay unchanged
// across READINESS_SETTLE_WINDOW, counted from `seen` when given (only what is left of the
// window is waited), else from now; a file that nothing has written for a whole window
// is ready at once.
Task<FileReadiness> file_readiness(asio::thread_pool& pool, std::shared_ptr<Clock> clock,
                                   std::filesystem::path path, std::optional<FileStamp> seen = std::nullopt);
Task<bool> is_file_ready(asio::thread_pool& pool, std::shared_ptr<Clock> clock, std::filesystem::path path);

// How long a taker waits for another program to finish a file, looking again every
// LOCK_RETRY_INTERVAL_SECS.
inline constexpr int LOCK_WAIT_SECS = 30;
inline constexpr int LOCK_RETRY_INTERVAL_SECS = 2;

// The readiness test with the wait for another program's writer: Ready, Missing, or Busy
// once the writer still holds the file after LOCK_WAIT_SECS (logged as a skipped file).
// Every taker of files (the processing loop and every folder sync pass) goes through it,
// so none takes a file that is still being written.
Task<FileReadiness> wait_until_ready(asio::thread_pool& pool, std::shared_ptr<Clock> clock,
                                     std::filesystem::path path, std::optional<FileStamp> seen = std::nullopt);

}  // namespace quorvik
