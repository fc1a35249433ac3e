// Watcher burst, through the real pipeline (watcher, channel, tracker, processing loop,
// process_file, encrypted database) against an in-process service that answers at once.
//  1. 20,000 small distinct files written into a recursively watched tree, most of them
//     into sub-folders created during the burst: the time until every file had reached
//     the pending-file tracker and until every file had its history row, against the
//     time the writes alone took, and how many files never got a row (must be 0).
//  2. 500 realtime folders watched at once by the start-up task, one file dropped into
//     each: the time to watch them all, the inotify instances used, and the time until
//     all 500 rows exist.
//
// Usage: bench_watcher_burst [files, default 20000] [folders, default 500]

#include "shell/app_state.h"
#include "bench_support.h"
#include "fakes/scripted_api_client.h"
#include "shell/startup.h"
#include "util/log.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <unordered_set>

using namespace quorvik;
using namespace quorvik::bench;
namespace fs = std::filesystem;

namespace {

constexpr int SUB_FOLDERS = 100;  // each with a nested folder inside; files spread over both
constexpr auto BOUND = std::chrono::seconds(600);

struct Arrivals {
  std::mutex m;
  std::unordered_set<std::string> expected;
  std::unordered_set<std::string> seen;
  std::atomic<int> count{0};
  std::atomic<int64_t> last_ns{0};
};

// The start-up receiver's work, noting when each of our files reached the tracker.
Task<void> receive_into_tracker(WatcherReceiver rx, PendingFileTracker tracker, std::shared_ptr<Arrivals> a) {
  while (auto path = co_await rx.receive()) {
    co_await tracker.record_change(*path);
    std::lock_guard l(a->m);
    if (a->expected.count(*path) && a->seen.insert(*path).second) {
      a->last_ns = Clk::now().time_since_epoch().count();
      ++a->count;
    }
  }
}

int64_t count_rows(Runtime& rt, const DatabasePtr& db) {
  return rt.block_on([](DatabasePtr db) -> Task<int64_t> {
    auto c = co_await db->lock();
    auto st = c->prepare("SELECT COUNT(*) FROM sync_history");
    if (!st || !*st->step()) co_return -1;
    co_return st->int64(0).value_or(-1);
  }(db));
}

// Polls the row count until `want` rows exist or the bound passes; answers the time the
// last new row was seen, and the count.
std::pair<Clk::time_point, int64_t> wait_for_rows(Runtime& rt, const DatabasePtr& db, int64_t want,
                                                  Clk::time_point* first_row = nullptr) {
  auto deadline = Clk::now() + BOUND;
  int64_t rows = 0;
  Clk::time_point last = Clk::now();
  while (Clk::now() < deadline) {
    int64_t n = count_rows(rt, db);
    if (n > rows) {
      if (rows == 0 && first_row) *first_row = Clk::now();
      rows = n;
      last = Clk::now();
    }
    if (rows >= want) break;
    // Stalled for a minute after the writes: whatever is missing is not coming.
    if (Clk::now() - last > std::chrono::seconds(60)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {last, rows};
}

AppHandlePtr make_app(Runtime& rt, const Pipeline& p) {
  auto app = std::make_shared<AppHandle>();
  app->runtime = &rt;
  app->events = p.events;
  return app;
}

std::string document(int i) { return fmt::format("%PDF-1.4 burst document {}\n", i) + std::string(2000, 'x'); }

int burst(Runtime& rt, const fs::path& dir, int files) {
  const fs::path root = dir / "tree";
  fs::create_directories(root);
  // The database lives beside the tree, so its writes are no events of the watch.
  auto p = make_pipeline(rt, dir, std::make_shared<test::ScriptedApiClient>(), "http://127.0.0.1:1");
  exec(p.db, "UPDATE folder_configs SET folder_path = '" + root.string() +
                 "', watch_subdirs = 1, auto_post_enabled = 0 WHERE id = 'f1'");
  auto app = make_app(rt, p);

  // Paths first, so the receiver can tell ours apart. Folder f gets groups[f]; the last
  // group stays at the top of the tree.
  auto arrivals = std::make_shared<Arrivals>();
  std::vector<std::vector<std::pair<fs::path, int>>> groups(SUB_FOLDERS + 1);
  for (int i = 0; i < files; ++i) {
    int folder = i % (SUB_FOLDERS + 1);
    fs::path sub = folder == SUB_FOLDERS ? root : root / fmt::format("batch{:03}", folder) / (i % 2 ? "inner" : ".");
    groups[folder].emplace_back((sub / fmt::format("doc{:05}.pdf", i)).lexically_normal(), i);
    arrivals->expected.insert(groups[folder].back().first.native());
  }

  auto [tx, rx] = BoundedChannel<std::string>::create(WATCHER_CHANNEL_CAPACITY);
  auto manager = std::make_unique<WatcherManager>(std::move(tx));
  PendingFileTracker tracker(STABILITY_WINDOW_MS, app->clock);
  rt.spawn(receive_into_tracker(std::move(rx), tracker, arrivals));
  rt.spawn(file_processing_loop(app, tracker, p.db, p.engine));
  if (auto r = manager->watch_folder("f1", root, true); !r) {
    fmt::print(stderr, "watch failed: {}\n", r.error().full_text());
    return 2;
  }

  auto start = Clk::now();
  // Each folder is made just before its files are written, so many land in a folder
  // before its watch can exist.
  for (int f = 0; f <= SUB_FOLDERS; ++f) {
    if (f < SUB_FOLDERS) fs::create_directories(root / fmt::format("batch{:03}", f) / "inner");
    for (const auto& [path, i] : groups[f]) std::ofstream(path, std::ios::binary) << document(i);
  }
  auto written = Clk::now();
  Clk::time_point first_row = written;
  auto [last_row, rows] = wait_for_rows(rt, p.db, files, &first_row);
  auto reached = Clk::time_point(Clk::duration(arrivals->last_ns.load()));

  auto secs = [&](Clk::time_point t) { return std::chrono::duration<double>(t - start).count(); };
  int64_t missed = files - rows;
  fmt::print("burst: {} files into {} new folders ({} with the nested ones), recursive watch\n", files, SUB_FOLDERS,
             2 * SUB_FOLDERS);
  fmt::print("  writing alone               : {:8.3f} s\n", secs(written));
  fmt::print("  all reached the tracker     : {:8.3f} s ({} of {})\n", secs(reached), arrivals->count.load(), files);
  fmt::print("  first history row           : {:8.3f} s\n", secs(first_row));
  fmt::print("  all history rows            : {:8.3f} s ({:.0f} rows/s after the first)\n", secs(last_row),
             static_cast<double>(rows) / std::max(1e-9, std::chrono::duration<double>(last_row - first_row).count()));
  fmt::print("  missed (no row)             : {}\n", missed);

  app->shutdown->begin();
  manager->stop_all();
  manager.reset();
  return missed == 0 ? 0 : 1;
}

int many_folders(Runtime& rt, const fs::path& dir, int folders) {
  fs::create_directories(dir);
  auto p = make_pipeline(rt, dir, std::make_shared<test::ScriptedApiClient>(), "http://127.0.0.1:1");
  fs::create_directories(dir / "folder000");
  std::string sql = "UPDATE folder_configs SET folder_path = '" + (dir / "folder000").string() +
                    "', auto_post_enabled = 0 WHERE id = 'f1';";
  for (int i = 1; i < folders; ++i) {
    auto folder = dir / fmt::format("folder{:03}", i);
    fs::create_directories(folder);
    sql += fmt::format("INSERT INTO folder_configs (id, profile_id, entity_id, folder_path, display_name, "
                       "auto_post_enabled) VALUES ('f{}', 'p1', 'e1', '{}', 'Folder {}', 0);",
                       i + 1, folder.string(), i);
  }
  exec(p.db, sql);
  auto app = make_app(rt, p);
  auto [tx, rx] = BoundedChannel<std::string>::create(WATCHER_CHANNEL_CAPACITY);
  auto watchers = std::make_shared<AsyncLocked<WatcherManager>>(std::move(tx));
  PendingFileTracker tracker(STABILITY_WINDOW_MS, app->clock);
  rt.spawn(watcher_event_receiver(std::move(rx), tracker));
  rt.spawn(file_processing_loop(app, tracker, p.db, p.engine));

  const size_t instances_before = test::inotify_instances();
  auto start = Clk::now();
  rt.block_on(start_realtime_watchers(p.db, watchers));
  double watch_s = seconds_since(start);
  size_t watching = rt.block_on([](std::shared_ptr<AsyncLocked<WatcherManager>> w, int n) -> Task<size_t> {
    auto m = co_await w->lock();
    size_t k = 0;
    for (int i = 1; i <= n; ++i) k += m->is_watching(fmt::format("f{}", i));
    co_return k;
  }(watchers, folders));
  size_t instances = test::inotify_instances() - instances_before;

  auto dropped = Clk::now();
  for (int i = 0; i < folders; ++i)
    std::ofstream(dir / fmt::format("folder{:03}", i) / "drop.pdf", std::ios::binary) << document(1'000'000 + i);
  auto [last_row, rows] = wait_for_rows(rt, p.db, folders);

  fmt::print("realtime folders: {}\n", folders);
  fmt::print("  watching after start-up     : {} ({:.3f} s to watch them all)\n", watching, watch_s);
  fmt::print("  inotify instances used      : {}\n", instances);
  fmt::print("  one file each, all rows     : {:8.3f} s after the drop ({} of {})\n",
             std::chrono::duration<double>(last_row - dropped).count(), rows, folders);

  app->shutdown->begin();
  rt.block_on([](std::shared_ptr<AsyncLocked<WatcherManager>> w) -> Task<void> {
    (co_await w->lock())->stop_all();
  }(watchers));
  return rows == folders && static_cast<int>(watching) == folders ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 20000;
  int folders = argc > 2 ? std::atoi(argv[2]) : 500;
  spdlog::set_level(spdlog::level::warn);
  set_log_filter(*LogFilter::parse("warn"));
  // Both parts work in one temporary folder, removed at the end (the runtime stopped
  // first), and also when the run is stopped part-way.
  test::TempDir work;
  remove_when_ended(work.path());
  Runtime rt(4, 8);
  int failed = burst(rt, work / "burst", files);
  failed |= many_folders(rt, work / "folders", folders);
  rt.stop();
  return failed;
}
