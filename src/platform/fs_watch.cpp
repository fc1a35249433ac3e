/*
 * Turns the raw inotify event stream into reports about paths and hands each one to the callback
 * of a single watch. The reader thread in run waits on the inotify descriptor and an eventfd,
 * collects the queued bytes, has handle_events translate them into a Batch with m_ held, and then
 * lets deliver call the callbacks with m_ released. dirs_ maps each inotify descriptor to a path
 * and the watches covering it, and roots_ holds the watches themselves. Events carry just a name
 * within their directory, so the stored paths must follow renames.
 */
#include "platform/fs_watch.h"

#include "util/log.h"
#include "util/utf8.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace quorvik {
namespace fs = std::filesystem;

namespace {

// Renames arrive as MOVED_FROM/MOVED_TO; CLOSE_WRITE marks a writer that has finished;
// DELETE_SELF/MOVE_SELF (and IGNORED, always sent) tell that a watched folder went away.
constexpr uint32_t WATCH_MASK = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;
constexpr uint32_t GONE_MASK = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;
// Bounds one pass over the kernel's queue so a steady stream of events is still delivered.
constexpr size_t MAX_BATCH_BYTES = 1 << 20;

// Starts at 1 because delivering_ uses 0 for no watch.
std::atomic<WatchId> next_watch_id{1};

std::shared_ptr<spdlog::logger> logger() { return get_logger("fs_watch"); }

std::string os_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string shown(const fs::path& p) { return lossy_utf8(p.native()); }

// The slash test keeps siblings apart: /w/ab begins with /w/a but is not under it, while /w/a/b
// is.
bool is_under(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

bool in_tree(const fs::path& p, const fs::path& dir) {
  return p.native() == dir.native() || is_under(p.native(), dir.native());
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

bool contains(const std::vector<WatchId>& ids, WatchId id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// The first kind noted for a path wins, so a file created and then written in one pass goes out as
// one Create. Removes skip the seen set, so a path written and then deleted yields a Modify and a
// Remove.
void FsWatcher::Batch::add(const std::vector<WatchId>& owners, FsEventKind kind, const fs::path& p) {
  // One report per path and pass is enough: the receiver only needs to know it changed.
  if (kind != FsEventKind::Remove && !seen.insert(p.native()).second) return;
  items.push_back(Item{owners, FsEvent{kind, {p}}});
}

Result<std::unique_ptr<FsWatcher>> FsWatcher::create() {
  int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ifd < 0) return Error(os_error_text(errno));
  int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd < 0) {
    int err = errno;
    ::close(ifd);
    return Error(os_error_text(err));
  }
  std::unique_ptr<FsWatcher> w(new FsWatcher(ifd, efd));
  try {
    w->thread_ = std::thread([self = w.get(), token = w->stop_.get_token()] { self->run(token); });
  } catch (const std::system_error& e) {
    return Error(e.what());
  }
  return w;
}

FsWatcher::FsWatcher(int inotify_fd, int wake_fd) : inotify_fd_(inotify_fd), wake_fd_(wake_fd) {}

FsWatcher::~FsWatcher() {
  {
    std::lock_guard l(m_);
    // Both kinds of stop come before the join: the roots' tokens free a callback that is waiting,
    // and the eventfd below ends a poll that has no events.
    stop_.request_stop();
    for (auto& [id, root] : roots_) root->stop.request_stop();
  }
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(inotify_fd_);
  ::close(wake_fd_);
}

Result<WatchId> FsWatcher::watch(const fs::path& dir, bool recursive, FsCallback callback) {
  std::lock_guard l(m_);
  if (!running_) return Error("the file watcher has stopped");
  // Tried here first because watch_tree only notes a failure in its batch, whereas the caller
  // needs it as the result. watch_tree adds the same folder again, and inotify answers with the
  // same descriptor.
  int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), WATCH_MASK);
  if (wd < 0) return Error(os_error_text(errno));
  auto root = std::make_shared<Root>();
  root->id = next_watch_id.fetch_add(1);
  root->path = dir;
  root->recursive = recursive;
  root->wd = wd;
  root->callback = std::move(callback);
  roots_.emplace(root->id, root);
  Batch batch;
  std::unordered_set<int> visited;
  // With report_files false, files already present are not reported, so the batch can hold nothing
  // but errors.
  watch_tree(dir, *root, false, batch, visited);
  for (auto& item : batch.items)
    if (auto* e = std::get_if<Error>(&item.report)) logger()->warn("{}", e->message);
  return root->id;
}

Result<void> FsWatcher::unwatch(WatchId id) {
  std::unique_lock l(m_);
  auto it = roots_.find(id);
  if (it == roots_.end()) return Error("not watched");
  it->second->stop.request_stop();  // wakes its callback if it waits on a full channel
  roots_.erase(it);
  forget_root(id);
  // The wait lets go of m_, which deliver needs to clear delivering_. A callback must not unwatch
  // its own id: delivering_ would stay at that id and the wait would never end.
  delivered_.wait(l, [&] { return delivering_ != id; });
  return ok_result();
}

bool FsWatcher::is_active(WatchId id) const {
  std::lock_guard l(m_);
  auto it = roots_.find(id);
  return running_ && it != roots_.end() && it->second->active;
}

bool FsWatcher::running() const {
  std::lock_guard l(m_);
  return running_;
}

void FsWatcher::watch_tree(const fs::path& dir, const Root& owner, bool report_files, Batch& batch,
                           std::unordered_set<int>& visited) {
  // Watched before it is listed: a file made in between shows up in the listing, in an event or in
  // both, but is not missed.
  int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), WATCH_MASK);
  if (wd < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return;  // gone again before we got to it
    batch.report(owner.id, Error(fmt::format("Failed to watch {}: {}", shown(dir), os_error_text(err))));
    return;
  }
  // One inotify watch per directory: reaching a watched one again means a link cycle or a
  // second link to it, and it has been handled already.
  if (!visited.insert(wd).second) return;
  Dir& d = dirs_.try_emplace(wd, Dir{dir, {}}).first->second;  // references survive a rehash
  // A second path to a directory, such as a link, leaves the stored path alone while that still
  // names a directory; a stale one is replaced.
  if (d.path != dir && !names_directory(d.path)) d.path = dir;
  if (!contains(d.owners, owner.id)) d.owners.push_back(owner.id);
  if (!owner.recursive && !report_files) return;

  std::error_code ec;
  fs::directory_iterator entries(dir, ec);
  if (ec) return;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) break;
    const fs::path& p = entries->path();
    if (names_directory(p)) {
      if (owner.recursive) watch_tree(p, owner, report_files, batch, visited);
    } else if (report_files) {
      batch.add({owner.id}, FsEventKind::Create, p);
    }
  }
}

void FsWatcher::drop_owner(std::unordered_map<int, Dir>::iterator it, WatchId owner) {
  auto& owners = it->second.owners;
  owners.erase(std::remove(owners.begin(), owners.end(), owner), owners.end());
}

void FsWatcher::forget_tree(const fs::path& dir, WatchId owner) {
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    if (in_tree(it->second.path, dir)) drop_owner(it, owner);
    // The kernel follows inotify_rm_watch with an IN_IGNORED event; the entry is gone by then, so
    // handle_events finds nothing and moves on.
    if (it->second.owners.empty()) {
      ::inotify_rm_watch(inotify_fd_, it->first);
      it = dirs_.erase(it);
    } else {
      ++it;
    }
  }
}

void FsWatcher::forget_root(WatchId owner) {
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    drop_owner(it, owner);
    if (it->second.owners.empty()) {
      ::inotify_rm_watch(inotify_fd_, it->first);
      it = dirs_.erase(it);
    } else {
      ++it;
    }
  }
}

// An inotify watch stays with its directory through a rename, so only the stored paths change:
// moving /w/a to /w/b turns /w/a/x into /w/b plus /x.
void FsWatcher::move_tree(const fs::path& from, const fs::path& to) {
  const std::string& f = from.native();
  for (auto& [wd, d] : dirs_) {
    const std::string& p = d.path.native();
    if (p == f) d.path = to;
    else if (is_under(p, f)) d.path = fs::path(to.native() + p.substr(f.size()));
  }
}

void FsWatcher::lose_roots_on(int wd, Batch& batch) {
  for (auto& [id, root] : roots_) {
    // A deleted folder sends IN_DELETE_SELF and then IN_IGNORED; the active flag lets only the
    // first of them report the loss. The root stays in roots_, where deliver and unwatch still
    // find it.
    if (!root->active || root->wd != wd) continue;
    root->active = false;
    forget_root(id);
    batch.report(id, FsWatchLost{root->path});
  }
}

std::vector<WatchId> FsWatcher::recursive_owners(const Dir& d) const {
  std::vector<WatchId> out;
  for (WatchId o : d.owners)
    if (auto r = roots_.find(o); r != roots_.end() && r->second->recursive) out.push_back(o);
  // Sorted so that handle_events can compare two of these lists with ==.
  std::sort(out.begin(), out.end());
  return out;
}

void FsWatcher::rescan(Batch& batch) {
  for (auto& [id, root] : roots_) {
    if (!root->active) continue;
    logger()->warn("Too many changes at once (event queue overflowed): rescanning {}", shown(root->path));
    // Events were dropped, so the folder itself may have gone or been replaced meanwhile.
    int wd = ::inotify_add_watch(inotify_fd_, root->path.c_str(), WATCH_MASK);
    if (wd < 0) {
      root->active = false;
      forget_root(id);
      batch.report(id, FsWatchLost{root->path});
      continue;
    }
    root->wd = wd;
    // A new set for each root, so overlapping trees are both walked and a shared directory gains
    // both owners, while the Batch still reports a shared file once.
    std::unordered_set<int> visited;
    watch_tree(root->path, *root, true, batch, visited);
  }
}

void FsWatcher::handle_events(const char* data, size_t size, Batch& batch) {
  std::unordered_map<uint32_t, fs::path> moved_out;  // cookie → old path of a directory
  std::unordered_map<WatchId, std::unordered_set<int>> visited;
  size_t off = 0;
  while (off + sizeof(inotify_event) <= size) {
    inotify_event ev;
    std::memcpy(&ev, data + off, sizeof ev);
    const char* name = data + off + sizeof ev;
    // ev.len counts the name's NUL padding too: a 16-byte header with ev.len 16 moves off by 32,
    // and strnlen below trims the padding.
    off += sizeof ev + ev.len;
    if (off > size) break;

    if (ev.mask & IN_Q_OVERFLOW) {
      rescan(batch);
      continue;
    }
    if (ev.mask & GONE_MASK) lose_roots_on(ev.wd, batch);
    // Looked up after lose_roots_on, which may have erased the entry.
    auto it = dirs_.find(ev.wd);
    if (it == dirs_.end()) continue;
    if (ev.mask & IN_IGNORED) {
      dirs_.erase(it);
      continue;
    }
    if (ev.len == 0 || name[0] == '\0') continue;  // about the watched directory itself
    // A copy, because watch_tree and forget_tree below insert into and erase from dirs_, which can
    // invalidate the iterator.
    const Dir d = it->second;
    const fs::path p = d.path / std::string(name, ::strnlen(name, ev.len));
    const bool is_dir = ev.mask & IN_ISDIR;

    if (ev.mask & IN_CREATE) {
      batch.add(d.owners, FsEventKind::Create, p);
      if (is_dir || is_link_to_directory(p))
        for (WatchId r : recursive_owners(d)) watch_tree(p, *roots_.at(r), true, batch, visited[r]);
    }
    if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE)) batch.add(d.owners, FsEventKind::Modify, p);
    if (ev.mask & IN_MOVED_FROM) {
      batch.add(d.owners, FsEventKind::Modify, p);
      if (is_dir) moved_out.emplace(ev.cookie, p);
    }
    if (ev.mask & IN_MOVED_TO) {
      batch.add(d.owners, FsEventKind::Modify, p);
      if (is_dir) {
        const auto now_under = recursive_owners(d);
        std::vector<WatchId> were_under;
        auto m = moved_out.find(ev.cookie);
        if (m != moved_out.end()) {
          for (auto& [wd, od] : dirs_)
            if (od.path == m->second) were_under = recursive_owners(od);
        }
        // Equal lists mean the same recursive watches cover both places. With watch 1 on /w and
        // watch 2 on /w/s, moving /w/s/d to /w/d compares {1, 2} with {1}: both owners are dropped
        // from the old tree, then watch 1 scans /w/d as new.
        if (m != moved_out.end() && were_under == now_under) {
          move_tree(m->second, p);  // renamed within the same trees: its watches stay
        } else {
          // Moved in from outside (or between trees): watched and scanned like a new
          // sub-folder, so the files it brings are reported.
          if (m != moved_out.end())
            for (WatchId o : were_under) forget_tree(m->second, o);
          for (WatchId r : now_under) watch_tree(p, *roots_.at(r), true, batch, visited[r]);
        }
        if (m != moved_out.end()) moved_out.erase(m);
      }
    }
    if (ev.mask & IN_DELETE) batch.add(d.owners, FsEventKind::Remove, p);
  }
  // A directory moved away without arriving elsewhere in a watched tree has left it.
  for (auto& [cookie, old] : moved_out) {
    // If the matching IN_MOVED_TO comes only in the next pass, it finds no cookie there, and the
    // directory is watched and scanned anew.
    for (auto it = dirs_.begin(); it != dirs_.end();) {
      if (in_tree(it->second.path, old)) {
        ::inotify_rm_watch(inotify_fd_, it->first);
        it = dirs_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void FsWatcher::deliver(Batch& batch, std::stop_token stop) {
  for (auto& item : batch.items) {
    if (stop.stop_requested()) return;
    std::shared_ptr<Root> root;
    {
      std::lock_guard l(m_);
      for (WatchId o : item.owners) {
        auto r = roots_.find(o);
        if (r != roots_.end() && !r->second->stop.stop_requested()) {
          root = r->second;
          break;
        }
      }
      if (!root) continue;  // its watches ended meanwhile
      // Set under the same lock as the lookup, so unwatch either removes the root before it is
      // chosen or sees delivering_ and waits.
      delivering_ = root->id;
    }
    try {
      root->callback(item.report, root->stop.get_token());
    } catch (const std::exception& e) {
      logger()->error("File event handler failed: {}", e.what());
    }
    {
      std::lock_guard l(m_);
      delivering_ = 0;
    }
    delivered_.notify_all();
  }
}

void FsWatcher::run(std::stop_token stop) {
  alignas(inotify_event) char buf[64 * 1024];
  std::vector<char> data;
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      std::lock_guard l(m_);
      running_ = false;
      logger()->error("Watcher stopped: poll failed: {}", os_error_text(err));
      return;
    }
    if (fds[1].revents != 0 || stop.stop_requested()) return;

    data.clear();
    int read_error = 0;
    // A read returns whole events only, so no event is split between passes. The limit is tested
    // before each read, so the data can pass 1 MiB by just under 64 KiB.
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
      if (read_error != 0) {
        // The descriptor is unusable: every watch ends here rather than spin on it.
        running_ = false;
        for (auto& [id, root] : roots_) {
          batch.report(id, Error(fmt::format("Reading file events failed: {}", os_error_text(read_error))));
          if (root->active) batch.report(id, FsWatchLost{root->path});
          root->active = false;
        }
      }
    }
    // Called without m_, so watch and unwatch can go on while a callback blocks.
    deliver(batch, stop);
    if (read_error != 0) return;
  }
}

}  // namespace quorvik
