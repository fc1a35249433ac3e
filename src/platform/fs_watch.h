#pragma once
// A file-system watcher over inotify. A recursive watch puts one inotify watch on every
// directory of the tree (links to directories followed, each directory once); a
// sub-folder that appears later is watched at once and scanned, so files written into it
// before its watch existed are still reported. When the kernel's event queue overflows
// the watcher rescans its folders and reports every file it finds, so nothing is lost.
//
// Reports go to one callback on the watcher's own thread, never on a runtime thread, so
// the callback may block (a full channel). Destroying the watcher requests the stop
// token handed to the callback, then waits for the thread.

#include "util/result.h"

#include <sys/types.h>

#include <filesystem>
#include <functional>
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

// One report: an event, or a problem of the watcher (it goes on watching).
using FsReport = std::variant<FsEvent, Error>;
using FsCallback = std::function<void(const FsReport&, std::stop_token)>;

class FsWatcher {
 public:
  // Starts the watcher's thread; it watches nothing until watch() is called.
  static Result<std::unique_ptr<FsWatcher>> create(FsCallback callback);
  ~FsWatcher();
  FsWatcher(const FsWatcher&) = delete;
  FsWatcher& operator=(const FsWatcher&) = delete;

  // Watches `dir` (and, when `recursive`, every directory below it). Fails when the
  // directory itself cannot be watched; a sub-folder that cannot be is logged and skipped.
  Result<void> watch(const std::filesystem::path& dir, bool recursive);
  // Stops watching a folder given to watch().
  Result<void> unwatch(const std::filesystem::path& dir);

 private:
  struct Dir {
    std::filesystem::path path;
    bool recursive;
  };
  struct Root {
    std::filesystem::path path;
    bool recursive;
  };
  // Collects what one pass over the kernel's events has to report, without repeats.
  struct Batch {
    std::vector<FsReport> reports;
    std::unordered_set<std::string> seen;
    void add(FsEventKind kind, const std::filesystem::path& p);
    void error(Error e) { reports.emplace_back(std::move(e)); }
  };

  FsWatcher(int inotify_fd, int wake_fd, FsCallback callback);
  void run(std::stop_token stop);
  void handle_events(const char* data, size_t size, Batch& batch);
  // Adds watches for `dir` and (recursive) everything below it; with `report_files`,
  // every non-directory found is reported as created. Caller holds m_.
  void watch_tree(const std::filesystem::path& dir, bool recursive, bool report_files, Batch& batch,
                  std::unordered_set<int>& visited);
  void forget_tree(const std::filesystem::path& dir);                       // caller holds m_
  void move_tree(const std::filesystem::path& from, const std::filesystem::path& to);  // caller holds m_
  void rescan(Batch& batch);                                                // caller holds m_

  int inotify_fd_;
  int wake_fd_;
  FsCallback callback_;
  std::mutex m_;
  std::unordered_map<int, Dir> dirs_;
  std::vector<Root> roots_;
  std::stop_source stop_;
  std::thread thread_;
};

}  // namespace quorvik
