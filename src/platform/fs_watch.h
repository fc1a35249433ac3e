#pragma once
// A file-system watcher over inotify: one inotify descriptor and one reader thread serve
// every watched folder of the process (the kernel limits inotify instances per user to a
// few hundred at most). A recursive watch puts one inotify watch on every directory of
// the tree (links to directories followed, each directory once); a sub-folder that
// appears later, created or moved in, is watched at once and scanned, so files written
// into it before its watch existed are still reported. When the kernel's event queue
// overflows the watcher rescans its folders and reports every file it finds, so nothing
// is lost. When a watched folder itself goes away (deleted, moved, unmounted) its watch
// reports that once and stays inactive until it is removed.
//
// Each watch has its own callback, called on the reader thread, never on a runtime
// thread, so a callback may block (a full channel) until the stop token it is handed is
// requested. Folders may overlap (the same folder twice, or one inside another's tree):
// a directory then carries one inotify watch for all of them, and each change is
// reported once, to one of the watches that cover it.

#include "util/result.h"

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

namespace quorvik {

// A file renamed inside the watched tree arrives as two modifications: one for the old
// name (which no longer exists) and one for the new name.
enum class FsEventKind { Create, Modify, Remove };

struct FsEvent {
  FsEventKind kind;
  std::vector<std::filesystem::path> paths;
};

// The watched folder itself is gone: nothing under it is reported any more.
struct FsWatchLost {
  std::filesystem::path path;
};

// One report: an event, a problem of the watcher (it goes on watching), or the loss of
// the watched folder.
using FsReport = std::variant<FsEvent, Error, FsWatchLost>;
using FsCallback = std::function<void(const FsReport&, std::stop_token)>;

// Unique within the process, so an id from one watcher never names a watch of another.
using WatchId = uint64_t;

class FsWatcher {
 public:
  // Opens the inotify descriptor and starts the reader thread; it watches nothing yet.
  static Result<std::unique_ptr<FsWatcher>> create();
  ~FsWatcher();
  FsWatcher(const FsWatcher&) = delete;
  FsWatcher& operator=(const FsWatcher&) = delete;

  // Watches `dir` (and, when `recursive`, every directory below it), reporting to
  // `callback`. Fails when the directory itself cannot be watched; a sub-folder that
  // cannot be is logged and skipped.
  Result<WatchId> watch(const std::filesystem::path& dir, bool recursive, FsCallback callback);
  // Ends a watch. Its callback is woken if it waits (its stop token is requested); once
  // this returns, the callback is not running and is never called again.
  Result<void> unwatch(WatchId id);
  // True from watch() until the watched folder goes away (or the reader has failed).
  bool is_active(WatchId id) const;
  // False once the reader has stopped on an unusable descriptor.
  bool running() const;

 private:
  struct Root {
    WatchId id;
    std::filesystem::path path;
    bool recursive;
    int wd;  // the inotify watch of the folder itself
    bool active = true;
    FsCallback callback;
    std::stop_source stop;
  };
  struct Dir {
    std::filesystem::path path;
    std::vector<WatchId> owners;  // the watches whose tree holds it
  };
  struct Item {
    std::vector<WatchId> owners;
    FsReport report;
  };
  // What one pass over the kernel's events has to report, without repeats.
  struct Batch {
    std::vector<Item> items;
    std::unordered_set<std::string> seen;
    void add(const std::vector<WatchId>& owners, FsEventKind kind, const std::filesystem::path& p);
    void report(WatchId owner, FsReport r) { items.push_back(Item{{owner}, std::move(r)}); }
  };

  FsWatcher(int inotify_fd, int wake_fd);
  void run(std::stop_token stop);
  void deliver(Batch& batch, std::stop_token stop);
  // The following run with m_ held.
  void handle_events(const char* data, size_t size, Batch& batch);
  // Adds `owner` to `dir` and (when the owner is recursive) everything below it; with
  // `report_files`, every non-directory found is reported as created.
  void watch_tree(const std::filesystem::path& dir, const Root& owner, bool report_files, Batch& batch,
                  std::unordered_set<int>& visited);
  void drop_owner(std::unordered_map<int, Dir>::iterator it, WatchId owner);
  void forget_tree(const std::filesystem::path& dir, WatchId owner);  // dir and below
  void forget_root(WatchId owner);                                  // everywhere
  void move_tree(const std::filesystem::path& from, const std::filesystem::path& to);
  void lose_roots_on(int wd, Batch& batch);
  void rescan(Batch& batch);
  std::vector<WatchId> recursive_owners(const Dir& d) const;

  int inotify_fd_;
  int wake_fd_;
  mutable std::mutex m_;
  std::condition_variable delivered_;
  WatchId delivering_ = 0;  // the watch whose callback runs now, 0 for none
  bool running_ = true;
  std::unordered_map<int, Dir> dirs_;
  std::map<WatchId, std::shared_ptr<Root>> roots_;
  std::stop_source stop_;
  std::thread thread_;
};

}  // namespace quorvik
