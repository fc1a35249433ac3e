// Watcher burst: 20,000 small files written into a recursively watched tree, most of
// them into sub-folders created during the burst. Prints how long it took until every
// file had reached the pending-file tracker, against the time the writes alone took,
// and how many files never arrived (must be 0).

#include "platform/runtime.h"
#include "util/log.h"
#include "watcher.h"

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
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int FILES = 20000;
constexpr int FOLDERS = 100;  // each with a nested folder inside; files spread over both

struct Arrivals {
  std::mutex m;
  std::unordered_set<std::string> expected;
  std::unordered_set<std::string> seen;
  std::atomic<int> count{0};
  std::atomic<int64_t> last_ns{0};
};

Task<void> receive_into_tracker(WatcherReceiver rx, PendingFileTracker tracker, std::shared_ptr<Arrivals> a) {
  while (auto path = co_await rx.receive()) {
    co_await tracker.record_change(*path);
    std::lock_guard l(a->m);
    if (a->expected.count(*path) && a->seen.insert(*path).second) {
      a->last_ns = Steady::now().time_since_epoch().count();
      ++a->count;
    }
  }
}

}  // namespace

int main() {
  set_log_filter(*LogFilter::parse("warn"));
  char tmpl[] = "/tmp/quorvik-watcher-burst-XXXXXX";
  if (!::mkdtemp(tmpl)) return 2;
  const fs::path root = tmpl;

  // Paths first, so the receiver can tell ours apart. Folder f gets files[f]; the last
  // group stays at the top of the tree.
  auto arrivals = std::make_shared<Arrivals>();
  std::vector<std::vector<fs::path>> groups(FOLDERS + 1);
  for (int i = 0; i < FILES; ++i) {
    int folder = i % (FOLDERS + 1);
    fs::path dir = folder == FOLDERS ? root : root / fmt::format("batch{:03}", folder) / (i % 2 ? "inner" : ".");
    groups[folder].push_back((dir / fmt::format("doc{:05}.pdf", i)).lexically_normal());
    arrivals->expected.insert(groups[folder].back().native());
  }

  Runtime rt(4, 4);
  auto [tx, rx] = BoundedChannel<std::string>::create(WATCHER_CHANNEL_CAPACITY);
  auto manager = std::make_unique<WatcherManager>(std::move(tx));
  PendingFileTracker tracker(STABILITY_WINDOW_MS);
  rt.spawn(receive_into_tracker(std::move(rx), tracker, arrivals));
  if (auto r = manager->watch_folder("bench", root, true); !r) {
    fmt::print(stderr, "watch failed: {}\n", r.error().full_text());
    return 2;
  }

  auto start = Steady::now();
  // Each folder is made just before its files are written, so many land in a folder
  // before its watch can exist.
  for (int f = 0; f <= FOLDERS; ++f) {
    if (f < FOLDERS) fs::create_directories(root / fmt::format("batch{:03}", f) / "inner");
    for (const auto& p : groups[f]) std::ofstream(p, std::ios::binary) << "small document body\n";
  }
  auto written = Steady::now();

  auto deadline = written + std::chrono::seconds(120);
  while (arrivals->count < FILES && Steady::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto last = Steady::time_point(Steady::duration(arrivals->last_ns.load()));

  int missed = FILES - arrivals->count.load();
  double write_s = std::chrono::duration<double>(written - start).count();
  double all_s = std::chrono::duration<double>((missed ? Steady::now() : last) - start).count();
  fmt::print("files written: {} in {} new folders ({} with the nested ones)\n", FILES, FOLDERS, 2 * FOLDERS);
  fmt::print("writing alone:             {:.3f} s\n", write_s);
  fmt::print("until all reached tracker: {:.3f} s ({:.0f} files/s, {:.2f}x the write time)\n", all_s,
             FILES / all_s, all_s / write_s);
  fmt::print("missed: {}\n", missed);

  manager->stop_all();
  manager.reset();
  rt.stop();
  std::error_code ec;
  fs::remove_all(root, ec);
  return missed == 0 ? 0 : 1;
}
