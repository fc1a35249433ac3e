#include "intake/watcher.h"

#include "intake/admission.h"
#include "util/log.h"
#include "util/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

namespace quorvik {
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("quorvik_desktop_lib::watcher"); }

std::string shown(const fs::path& p) { return lossy_utf8(p.native()); }

// A read lease whose break notification arrives as SIGIO, whose default action ends the
// process. We drop our lease at once, but a writer opening the file in between would
// still signal us: ignore SIGIO unless someone installed a handler of their own.
void ignore_lease_break_signal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGIO, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
        !(current.sa_flags & SA_SIGINFO))
      ::signal(SIGIO, SIG_IGN);
  });
}

}  // namespace

// ---- WatcherManager ----

WatcherManager::WatcherManager(WatcherSender sender) : sender_(std::move(sender)) {}

WatcherManager::~WatcherManager() = default;

Result<WatchId> WatcherManager::start_watch(const std::string& folder_id, const fs::path& path, bool watch_subdirs) {
  // The instance outlives no folder: made for the first, dropped with the last, and made
  // again should its reader have failed.
  if (fs_ && !fs_->running()) fs_.reset();
  if (!fs_) {
    auto created = FsWatcher::create();
    if (!created) return Error("Failed to create file watcher", std::move(created).error());
    fs_ = std::move(*created);
  }
  auto id = fs_->watch(path, watch_subdirs,
                       [folder_id, sender = sender_](const FsReport& report, std::stop_token stop) mutable {
                         on_watch_event(folder_id, sender, report, stop);
                       });
  if (!id) {
    if (watchers_.empty()) fs_.reset();
    return Error(fmt::format("Failed to watch path: {}", shown(path)), std::move(id).error());
  }
  return *id;
}

bool WatcherManager::watch_runs(const Watched& w) const { return w.watch && fs_ && fs_->is_active(*w.watch); }

// The watch runs and the path still leads to the directory it was started on: inotify
// follows a directory, not its path, so a renamed parent leaves a watch that runs on
// under a path that names something else, or nothing.
bool WatcherManager::watch_holds(const Watched& w, const PathLook& look) const {
  return watch_runs(w) && look.is_same_directory(w.started_on);
}

Result<void> WatcherManager::watch_folder(const std::string& folder_id, const fs::path& path,
                                          bool watch_subdirs) {
  if (watchers_.count(folder_id)) (void)unwatch_folder(folder_id);
  // Taken before the watch starts: should the directory be replaced in between, the two
  // differ and the next re-arm watches the new one.
  const auto look = look_at_path(path);
  if (!look.answered()) {
    // Starting a watch would hang on it: the next re-arm that gets an answer watches it.
    watchers_[folder_id] = Watched{std::nullopt, {}, path, watch_subdirs};
    return Error(fmt::format("Failed to watch path: {}", shown(path)), Error("the folder does not answer"));
  }
  auto id = start_watch(folder_id, path, watch_subdirs);
  if (!id) {
    watchers_[folder_id] = Watched{std::nullopt, {}, path, watch_subdirs};
    return std::move(id).error();
  }
  watchers_[folder_id] = Watched{*id, look, path, watch_subdirs};
  logger()->info("Started watching folder: {} at {} (recursive: {})", folder_id, shown(path), watch_subdirs);
  return ok_result();
}

Result<void> WatcherManager::unwatch_folder(const std::string& folder_id) {
  auto node = watchers_.extract(folder_id);
  if (node.empty()) return ok_result();
  // A callback blocked on a full channel is woken by the watch's stop request.
  if (fs_ && node.mapped().watch) (void)fs_->unwatch(*node.mapped().watch);
  logger()->info("Stopped watching folder: {}", folder_id);
  if (watchers_.empty()) fs_.reset();  // stops the reader thread
  return ok_result();
}

bool WatcherManager::is_watching(const std::string& folder_id) const { return watching({folder_id}).front(); }

std::vector<bool> WatcherManager::watching(const std::vector<std::string>& folder_ids) const {
  std::vector<bool> out(folder_ids.size(), false);
  std::vector<size_t> running;
  std::vector<fs::path> paths;
  for (size_t i = 0; i < folder_ids.size(); ++i) {
    auto it = watchers_.find(folder_ids[i]);
    if (it == watchers_.end() || !watch_runs(it->second)) continue;
    running.push_back(i);
    paths.push_back(it->second.path);
  }
  const auto looks = look_at_paths(paths);
  for (size_t k = 0; k < running.size(); ++k)
    out[running[k]] = watch_holds(watchers_.at(folder_ids[running[k]]), looks[k]);
  return out;
}

void WatcherManager::stop_all() {
  std::vector<std::string> ids;
  for (const auto& [id, w] : watchers_) ids.push_back(id);
  for (const auto& id : ids) (void)unwatch_folder(id);
  logger()->info("All watchers stopped");
}

std::vector<std::string> WatcherManager::rearm_lost() {
  std::vector<fs::path> paths;
  for (const auto& [id, w] : watchers_) paths.push_back(w.path);
  const auto looks = look_at_paths(paths);
  std::vector<std::string> back;
  size_t k = 0;
  for (auto& [id, w] : watchers_) {
    const PathLook& look = looks[k++];
    if (watch_holds(w, look)) continue;
    if (w.watch) {
      // A watch the folder itself ended has said so; one left on a directory that its
      // path no longer names, or cannot be asked about, has not.
      if (!look.answered())
        logger()->warn("Folder {} at {} does not answer; watching it again once it does", id, shown(w.path));
      else if (fs_ && fs_->is_active(*w.watch))
        logger()->warn("Watch lost for folder {}: {} no longer names the watched folder; watching again once it is "
                       "back",
                       id, shown(w.path));
      if (fs_) (void)fs_->unwatch(*w.watch);
      w.watch.reset();
    }
    if (!look.is_directory()) continue;
    auto watch = start_watch(id, w.path, w.watch_subdirs);
    if (!watch) {
      logger()->debug("Folder {} not watched again yet: {}", id, watch.error());
      continue;
    }
    w.watch = *watch;
    w.started_on = look;
    logger()->info("Watching folder again: {} at {}", id, shown(w.path));
    back.push_back(id);
  }
  return back;
}

void on_watch_event(const std::string& folder_id, WatcherSender& sender, const FsReport& report,
                    std::stop_token stop) {
  if (const auto* err = std::get_if<Error>(&report)) {
    logger()->warn("Watcher error for folder {}: {}", folder_id, *err);
    return;
  }
  if (const auto* lost = std::get_if<FsWatchLost>(&report)) {
    logger()->warn("Watch lost for folder {}: {} is gone; watching again once it is back", folder_id,
                   shown(lost->path));
    return;
  }
  const auto& event = std::get<FsEvent>(report);
  if (event.kind != FsEventKind::Create && event.kind != FsEventKind::Modify) return;
  for (const auto& path : event.paths) {
    if (stop.stop_requested()) return;
    // A closed channel or a stopping watcher drops the path: nobody is left to take it.
    if (is_accepted_file(path)) (void)sender.send(path.native(), stop);
  }
}

// ---- PendingFileTracker ----

namespace {

template <class Shared>
Task<void> record_change_impl(std::shared_ptr<Shared> shared, std::shared_ptr<Clock> clock, std::string path) {
  auto guard = co_await shared->mutex.lock();
  shared->pending[std::move(path)] = clock->now();
}

template <class Shared>
Task<std::vector<std::string>> take_stable_impl(std::shared_ptr<Shared> shared, std::shared_ptr<Clock> clock,
                                                uint64_t stability_ms) {
  auto guard = co_await shared->mutex.lock();
  const auto now = clock->now();
  const auto window = std::chrono::milliseconds(stability_ms);
  std::vector<std::string> stable;
  for (auto it = shared->pending.begin(); it != shared->pending.end();) {
    if (now - it->second >= window) {
      stable.push_back(it->first);
      it = shared->pending.erase(it);
    } else {
      ++it;
    }
  }
  co_return stable;
}

}  // namespace

PendingFileTracker::PendingFileTracker(uint64_t stability_ms, std::shared_ptr<Clock> clock)
    : shared_(std::make_shared<Shared>()), stability_ms_(stability_ms), clock_(std::move(clock)) {}

// The tasks own shares of the state, so they stay valid whatever happens to this copy.
Task<void> PendingFileTracker::record_change(std::string path) {
  return record_change_impl(shared_, clock_, std::move(path));
}

Task<std::vector<std::string>> PendingFileTracker::take_stable_files() {
  return take_stable_impl(shared_, clock_, stability_ms_);
}

// ---- is_file_ready ----

FileReadiness check_file_readiness(const fs::path& path) {
  // O_NONBLOCK: never hang on a FIFO, nor on another holder's write lease.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? FileReadiness::Missing : FileReadiness::Busy;

  // Linux has no share modes: a file that another program still writes opens fine. A
  // read lease cannot be taken while any process has the file open for writing, so it
  // tells exactly that; it is dropped again at once.
  ignore_lease_break_signal();
  FileReadiness result = FileReadiness::Ready;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
  } else {
    // EAGAIN: a writer has it open. Otherwise (not our file, no leases on this file
    // system) the lease cannot tell.
    result = errno == EAGAIN ? FileReadiness::Busy : FileReadiness::Unknown;
  }
  ::close(fd);
  return result;
}

namespace {

FileStamp stamp_of(const fs::path& path, Clock::Monotonic at) {
  FileStamp s;
  s.at = at;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.size = st.st_size;
  s.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  s.ctime_ns = int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
  return s;
}

int64_t real_time_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

// Compared with the real time, as the kernel stamps it: the injectable clock may run at
// another speed, and then it only ever makes the check wait, never skip the window.
bool FileStamp::settled() const {
  const auto window_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(READINESS_SETTLE_WINDOW).count();
  return exists && real_time_ns() - ctime_ns >= window_ns;
}

Task<std::vector<FileStamp>> stamp_files(asio::thread_pool& pool, std::shared_ptr<Clock> clock,
                                         std::vector<std::string> paths) {
  auto job = [paths = std::move(paths), at = clock->now()] {
    std::vector<FileStamp> stamps;
    stamps.reserve(paths.size());
    for (const auto& p : paths) stamps.push_back(stamp_of(p, at));
    return stamps;
  };
  auto stamps = co_await run_blocking(pool, std::move(job));
  co_return stamps;
}

Task<FileReadiness> file_readiness(asio::thread_pool& pool, std::shared_ptr<Clock> clock, fs::path path,
                                   std::optional<FileStamp> seen) {
  // Named first: a lambda temporary inside the co_await would be destroyed twice (GCC 12).
  auto look = [path] { return check_file_readiness(path); };
  auto readiness = co_await run_blocking(pool, std::move(look));
  if (readiness != FileReadiness::Unknown) co_return readiness;

  if (!seen || !seen->exists) {
    auto first = [path, at = clock->now()] { return stamp_of(path, at); };
    seen = co_await run_blocking(pool, std::move(first));
  }
  if (!seen->exists) co_return FileReadiness::Missing;
  if (seen->settled()) co_return FileReadiness::Ready;
  const auto elapsed = clock->now() - seen->at;
  if (elapsed < READINESS_SETTLE_WINDOW)
    co_await clock->sleep(std::chrono::ceil<std::chrono::milliseconds>(READINESS_SETTLE_WINDOW - elapsed));
  auto second = [path, at = clock->now()] { return stamp_of(path, at); };
  auto now = co_await run_blocking(pool, std::move(second));
  if (!now.exists) co_return FileReadiness::Missing;
  co_return now.unchanged_since(*seen) ? FileReadiness::Ready : FileReadiness::Busy;
}

Task<bool> is_file_ready(asio::thread_pool& pool, std::shared_ptr<Clock> clock, fs::path path) {
  co_return co_await file_readiness(pool, std::move(clock), std::move(path)) == FileReadiness::Ready;
}

Task<FileReadiness> wait_until_ready(asio::thread_pool& pool, std::shared_ptr<Clock> clock, fs::path path,
                                     std::optional<FileStamp> seen) {
  constexpr int attempts = LOCK_WAIT_SECS / LOCK_RETRY_INTERVAL_SECS;
  auto ready = co_await file_readiness(pool, clock, path, seen);
  for (int attempt = 1; ready == FileReadiness::Busy && attempt <= attempts; ++attempt) {
    ready = co_await file_readiness(pool, clock, path);
    if (ready != FileReadiness::Busy) break;
    logger()->debug("File locked, retry {}/{}: {}", attempt, attempts, shown(path));
    co_await clock->sleep(std::chrono::seconds(LOCK_RETRY_INTERVAL_SECS));
  }
  if (ready == FileReadiness::Busy) {
    logger()->warn("File still locked after {}s: {}", LOCK_WAIT_SECS, shown(path));
    logger()->warn("Skipping locked file: {}", shown(path));
  }
  co_return ready;
}

}  // namespace quorvik
