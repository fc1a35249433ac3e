#include "platform/fs_watch.h"

#include "util/log.h"
#include "util/utf8.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace quorvik {
namespace fs = std::filesystem;

namespace {

// Renames arrive as MOVED_FROM/MOVED_TO; CLOSE_WRITE marks a writer that has finished.
constexpr uint32_t WATCH_MASK = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;
// Bounds one pass over the kernel's queue so a steady stream of events is still delivered.
constexpr size_t MAX_BATCH_BYTES = 1 << 20;

std::shared_ptr<spdlog::logger> logger() { return get_logger("fs_watch"); }

std::string os_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string shown(const fs::path& p) { return lossy_utf8(p.native()); }

bool is_under(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// A link to a directory counts as a directory, as in the folder scans.
bool names_directory(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_link_to_directory(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && names_directory(p);
}

}  // namespace

void FsWatcher::Batch::add(FsEventKind kind, const fs::path& p) {
  // One report per path and pass is enough: the receiver only needs to know it changed.
  if (kind != FsEventKind::Remove && !seen.insert(p.native()).second) return;
  reports.emplace_back(FsEvent{kind, {p}});
}

Result<std::unique_ptr<FsWatcher>> FsWatcher::create(FsCallback callback) {
  int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ifd < 0) return Error(os_error_text(errno));
  int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd < 0) {
    int err = errno;
    ::close(ifd);
    return Error(os_error_text(err));
  }
  std::unique_ptr<FsWatcher> w(new FsWatcher(ifd, efd, std::move(callback)));
  try {
    w->thread_ = std::thread([self = w.get(), token = w->stop_.get_token()] { self->run(token); });
  } catch (const std::system_error& e) {
    return Error(e.what());
  }
  return w;
}

FsWatcher::FsWatcher(int inotify_fd, int wake_fd, FsCallback callback)
    : inotify_fd_(inotify_fd), wake_fd_(wake_fd), callback_(std::move(callback)) {}

FsWatcher::~FsWatcher() {
  stop_.request_stop();
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(inotify_fd_);
  ::close(wake_fd_);
}

Result<void> FsWatcher::watch(const fs::path& dir, bool recursive) {
  std::lock_guard l(m_);
  if (::inotify_add_watch(inotify_fd_, dir.c_str(), WATCH_MASK) < 0) return Error(os_error_text(errno));
  roots_.push_back(Root{dir, recursive});
  Batch batch;
  std::unordered_set<int> visited;
  watch_tree(dir, recursive, false, batch, visited);
  for (auto& r : batch.reports)
    if (auto* e = std::get_if<Error>(&r)) logger()->warn("{}", e->message);
  return ok_result();
}

Result<void> FsWatcher::unwatch(const fs::path& dir) {
  std::lock_guard l(m_);
  for (auto it = roots_.begin(); it != roots_.end(); ++it) {
    if (it->path != dir) continue;
    bool recursive = it->recursive;
    roots_.erase(it);
    if (recursive) {
      forget_tree(dir);
    } else {
      for (auto d = dirs_.begin(); d != dirs_.end(); ++d) {
        if (d->second.path != dir) continue;
        ::inotify_rm_watch(inotify_fd_, d->first);
        dirs_.erase(d);
        break;
      }
    }
    return ok_result();
  }
  return Error(fmt::format("{} is not watched", shown(dir)));
}

void FsWatcher::watch_tree(const fs::path& dir, bool recursive, bool report_files, Batch& batch,
                           std::unordered_set<int>& visited) {
  int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), WATCH_MASK);
  if (wd < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return;  // gone again before we got to it
    batch.error(Error(fmt::format("Failed to watch {}: {}", shown(dir), os_error_text(err))));
    return;
  }
  // One inotify watch per directory: reaching a watched one again means a link cycle or a
  // second link to it, and it has been handled already.
  if (!visited.insert(wd).second) return;
  auto [it, fresh] = dirs_.try_emplace(wd, Dir{dir, recursive});
  if (!fresh && it->second.path != dir && !names_directory(it->second.path)) it->second = Dir{dir, recursive};

  std::error_code ec;
  fs::directory_iterator entries(dir, ec);
  if (ec) return;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) break;
    const fs::path& p = entries->path();
    if (names_directory(p)) {
      if (recursive) watch_tree(p, true, report_files, batch, visited);
    } else if (report_files) {
      batch.add(FsEventKind::Create, p);
    }
  }
}

void FsWatcher::forget_tree(const fs::path& dir) {
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    const auto& p = it->second.path.native();
    if (p == dir.native() || is_under(p, dir.native())) {
      ::inotify_rm_watch(inotify_fd_, it->first);
      it = dirs_.erase(it);
    } else {
      ++it;
    }
  }
}

void FsWatcher::move_tree(const fs::path& from, const fs::path& to) {
  const std::string& f = from.native();
  for (auto& [wd, d] : dirs_) {
    const std::string& p = d.path.native();
    if (p == f) d.path = to;
    else if (is_under(p, f)) d.path = fs::path(to.native() + p.substr(f.size()));
  }
}

void FsWatcher::rescan(Batch& batch) {
  std::unordered_set<int> visited;
  auto roots = roots_;
  for (const auto& r : roots) {
    logger()->warn("Too many changes at once (event queue overflowed): rescanning {}", shown(r.path));
    watch_tree(r.path, r.recursive, true, batch, visited);
  }
}

void FsWatcher::handle_events(const char* data, size_t size, Batch& batch) {
  std::unordered_map<uint32_t, fs::path> moved_out;  // cookie → old path of a directory
  std::unordered_set<int> visited;
  size_t off = 0;
  while (off + sizeof(inotify_event) <= size) {
    inotify_event ev;
    std::memcpy(&ev, data + off, sizeof ev);
    const char* name = data + off + sizeof ev;
    off += sizeof ev + ev.len;
    if (off > size) break;

    if (ev.mask & IN_Q_OVERFLOW) {
      rescan(batch);
      continue;
    }
    auto it = dirs_.find(ev.wd);
    if (it == dirs_.end()) continue;
    if (ev.mask & IN_IGNORED) {
      dirs_.erase(it);
      continue;
    }
    if (ev.len == 0 || name[0] == '\0') continue;  // about the watched directory itself
    const Dir d = it->second;
    const fs::path p = d.path / std::string(name, ::strnlen(name, ev.len));
    const bool is_dir = ev.mask & IN_ISDIR;

    if (ev.mask & IN_CREATE) {
      batch.add(FsEventKind::Create, p);
      if (d.recursive && (is_dir || is_link_to_directory(p))) watch_tree(p, true, true, batch, visited);
    }
    if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE)) batch.add(FsEventKind::Modify, p);
    if (ev.mask & IN_MOVED_FROM) {
      batch.add(FsEventKind::Modify, p);
      if (is_dir && d.recursive) moved_out.emplace(ev.cookie, p);
    }
    if (ev.mask & IN_MOVED_TO) {
      batch.add(FsEventKind::Modify, p);
      if (is_dir && d.recursive) {
        if (auto m = moved_out.find(ev.cookie); m != moved_out.end()) {
          move_tree(m->second, p);
          moved_out.erase(m);
        } else {
          watch_tree(p, true, false, batch, visited);
        }
      }
    }
    if (ev.mask & IN_DELETE) batch.add(FsEventKind::Remove, p);
  }
  // A directory moved away without arriving elsewhere in the tree has left it.
  for (auto& [cookie, old] : moved_out) forget_tree(old);
}

void FsWatcher::run(std::stop_token stop) {
  alignas(inotify_event) char buf[64 * 1024];
  std::vector<char> data;
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      logger()->error("Watcher stopped: poll failed: {}", os_error_text(errno));
      return;
    }
    if (fds[1].revents != 0 || stop.stop_requested()) return;

    data.clear();
    int read_error = 0;
    while (data.size() < MAX_BATCH_BYTES) {
      ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
      if (n > 0) {
        data.insert(data.end(), buf, buf + n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) read_error = errno;
      break;
    }

    Batch batch;
    {
      std::lock_guard l(m_);
      handle_events(data.data(), data.size(), batch);
    }
    if (read_error != 0) batch.error(Error(fmt::format("Reading file events failed: {}", os_error_text(read_error))));

    for (const auto& report : batch.reports) {
      if (stop.stop_requested()) return;
      try {
        callback_(report, stop);
      } catch (const std::exception& e) {
        logger()->error("File event handler failed: {}", e.what());
      }
    }
    if (read_error != 0) return;  // the descriptor is unusable; do not spin on it
  }
}

}  // namespace quorvik
