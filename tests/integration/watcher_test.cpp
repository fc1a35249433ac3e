#include "support/test_support.h"
#include "watcher.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>

using namespace quorvik;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

extern char** environ;

namespace {

// The pipeline's end of the watcher channel, read from the test thread.
struct Harness {
  explicit Harness(size_t capacity = WATCHER_CHANNEL_CAPACITY) {
    auto [tx, rx] = BoundedChannel<std::string>::create(capacity);
    manager = std::make_unique<WatcherManager>(std::move(tx));
    receiver = std::move(rx);
  }

  // Takes paths until `path` has arrived (true) or a generous bound passes (false). inotify
  // keeps one watcher's events in order, so everything reported before `path` is in
  // `received` by then.
  bool wait_for(const fs::path& path, std::chrono::seconds bound = 20s) {
    if (got(path)) return true;
    auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      while (auto p = receiver.try_receive()) {
        received.insert(*p);
        if (*p == path.native()) return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  bool got(const fs::path& p) const { return received.count(p.native()) > 0; }

  std::unique_ptr<WatcherManager> manager;
  WatcherReceiver receiver;
  std::multiset<std::string> received;
};

void write_file(const fs::path& p, std::string_view content = "data") {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

}  // namespace

TEST(Watcher, NonRecursiveWatchMissesSubFolderFiles) {
  test::TempDir dir;
  fs::create_directories(dir / "sub");
  Harness h;
  ASSERT_TRUE(h.manager->watch_folder("f1", dir.path(), false).ok());

  write_file(dir / "sub" / "inner.pdf");
  fs::create_directories(dir / "later");
  write_file(dir / "later" / "also.pdf");
  write_file(dir / "top.pdf");
  ASSERT_TRUE(h.wait_for(dir / "top.pdf"));
  EXPECT_FALSE(h.got(dir / "sub" / "inner.pdf"));
  EXPECT_FALSE(h.got(dir / "later" / "also.pdf"));
}

TEST(Watcher, RecursiveWatchCatchesDeepFilesAndJustCreatedSubFolders) {
  test::TempDir dir;
  fs::create_directories(dir / "a" / "b" / "c");
  Harness h;
  ASSERT_TRUE(h.manager->watch_folder("f1", dir.path(), true).ok());

  write_file(dir / "a" / "b" / "c" / "deep.pdf");
  ASSERT_TRUE(h.wait_for(dir / "a" / "b" / "c" / "deep.pdf"));

  // Files written straight after mkdir, before the watcher can have seen the folder.
  fs::create_directories(dir / "new" / "nested");
  write_file(dir / "new" / "first.pdf");
  write_file(dir / "new" / "nested" / "second.csv");
  ASSERT_TRUE(h.wait_for(dir / "new" / "nested" / "second.csv"));
  ASSERT_TRUE(h.wait_for(dir / "new" / "first.pdf"));

  // The new folders are watched from now on, also after being renamed.
  fs::rename(dir / "new", dir / "renamed");
  write_file(dir / "renamed" / "nested" / "third.xml");
  EXPECT_TRUE(h.wait_for(dir / "renamed" / "nested" / "third.xml"));
}

TEST(Watcher, TakesAFinishedDownloadUnderItsNewNameAndDropsTheRest) {
  test::TempDir dir;
  write_file(dir / "old.pdf");
  Harness h;
  ASSERT_TRUE(h.manager->watch_folder("f1", dir.path(), true).ok());

  write_file(dir / "report.pdf.crdownload", "partial");
  fs::rename(dir / "report.pdf.crdownload", dir / "report.pdf");
  fs::remove(dir / "old.pdf");
  fs::create_directories(dir / "invoices.pdf");
  write_file(dir / "notes.txt");
  write_file(dir / "~$sheet.xlsx");
  write_file(dir / "marker.csv");
  ASSERT_TRUE(h.wait_for(dir / "marker.csv"));

  EXPECT_EQ(h.received, (std::multiset<std::string>{(dir / "report.pdf").native(), (dir / "marker.csv").native()}));
}

TEST(Watcher, ManagerLifecycleAndItsMessages) {
  test::TempDir dir;
  fs::create_directories(dir / "one");
  fs::create_directories(dir / "two");
  Harness h;
  test::LogCapture logs;

  ASSERT_TRUE(h.manager->watch_folder("f1", dir / "one", false).ok());
  EXPECT_TRUE(logs.contains(fmt::format("Started watching folder: f1 at {} (recursive: false)", (dir / "one").native())));
  // Watching again replaces the watcher: only the new one delivers.
  ASSERT_TRUE(h.manager->watch_folder("f1", dir / "two", true).ok());
  auto lines = logs.lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines[lines.size() - 2].find("Stopped watching folder: f1"), std::string::npos);
  EXPECT_NE(lines.back().find(fmt::format("Started watching folder: f1 at {} (recursive: true)", (dir / "two").native())),
            std::string::npos);
  EXPECT_TRUE(h.manager->is_watching("f1"));
  write_file(dir / "one" / "stale.pdf");
  write_file(dir / "two" / "fresh.pdf");
  ASSERT_TRUE(h.wait_for(dir / "two" / "fresh.pdf"));
  EXPECT_FALSE(h.got(dir / "one" / "stale.pdf"));

  // A missing folder fails and leaves the id unwatched, even though it was watched.
  auto r = h.manager->watch_folder("f1", dir / "missing", true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, fmt::format("Failed to watch path: {}", (dir / "missing").native()));
  ASSERT_TRUE(r.error().cause);
  EXPECT_FALSE(h.manager->is_watching("f1"));

  size_t before = logs.lines().size();
  EXPECT_TRUE(h.manager->unwatch_folder("nobody").ok());
  EXPECT_EQ(logs.lines().size(), before);

  ASSERT_TRUE(h.manager->watch_folder("f2", dir / "one", false).ok());
  h.manager->stop_all();
  EXPECT_FALSE(h.manager->is_watching("f2"));
  EXPECT_TRUE(logs.contains("Stopped watching folder: f2"));
  h.manager->stop_all();
  EXPECT_EQ(logs.lines().back(), "[info] quorvik_desktop_lib::watcher: All watchers stopped");
}

TEST(Watcher, UnwatchReturnsWhileTheChannelIsFull) {
  test::TempDir dir;
  Harness h(1);
  ASSERT_TRUE(h.manager->watch_folder("f1", dir.path(), false).ok());
  for (int i = 0; i < 5; ++i) write_file(dir / fmt::format("f{}.pdf", i));
  // Taking the first path lets the watcher refill the channel and block on the next one.
  ASSERT_TRUE(h.wait_for(dir / "f0.pdf"));
  std::this_thread::sleep_for(50ms);

  auto done = std::async(std::launch::async, [&] { return h.manager->unwatch_folder("f1").ok(); });
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_FALSE(h.manager->is_watching("f1"));
}

TEST(Watcher, QueueOverflowRescansAndReportsEveryFile) {
  long max_events = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_events;
  if (max_events <= 0 || max_events > 100000) GTEST_SKIP() << "inotify queue limit " << max_events;

  test::TempDir dir;
  fs::create_directories(dir / "sub");
  Harness h(1);
  test::LogCapture logs(spdlog::level::warn);
  ASSERT_TRUE(h.manager->watch_folder("f1", dir.path(), true).ok());
  // Nothing is taken from the channel yet, so the watcher's thread soon blocks on it and
  // the kernel's queue overflows: each file makes create, modify and close-write events.
  const long files = max_events / 3 + 2000;
  std::vector<std::string> paths;
  for (long i = 0; i < files; ++i) {
    auto p = (i % 2 ? dir / "sub" : dir.path()) / fmt::format("doc{}.pdf", i);
    write_file(p, "x");
    paths.push_back(p.native());
  }

  std::set<std::string> seen;
  auto until = std::chrono::steady_clock::now() + 120s;
  while (seen.size() < paths.size() && std::chrono::steady_clock::now() < until) {
    while (auto p = h.receiver.try_receive()) seen.insert(*p);
    std::this_thread::yield();  // the channel holds one path: take each as soon as it comes
  }
  EXPECT_TRUE(logs.contains("event queue overflowed"));
  size_t missed = 0;
  for (const auto& p : paths) missed += seen.count(p) == 0;
  EXPECT_EQ(missed, 0u);
}

TEST(FileReadiness, AFileOpenForWritingElsewhereIsNotReadyUntilClosed) {
  test::TempDir dir;
  auto file = dir.write("scan.pdf", "%PDF-1.7");

  // Another process holds the file open for writing (as a scanner would while it writes).
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 3, file.c_str(), O_WRONLY | O_APPEND, 0);
  pid_t child = 0;
  char sleep_name[] = "sleep";
  char forever[] = "600";
  char* argv[] = {sleep_name, forever, nullptr};
  ASSERT_EQ(posix_spawnp(&child, "sleep", &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  EXPECT_EQ(check_file_readiness(file), FileReadiness::Busy);
  EXPECT_FALSE(test::run(is_file_ready(test::test_runtime().blocking_pool(), file)));

  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(check_file_readiness(file), FileReadiness::Ready);
  EXPECT_TRUE(test::run(is_file_ready(test::test_runtime().blocking_pool(), file)));

  // A reader alongside does not hold it up; a vanished file is not waited for.
  std::ifstream reader(file);
  EXPECT_EQ(check_file_readiness(file), FileReadiness::Ready);
  EXPECT_EQ(check_file_readiness(dir / "gone.pdf"), FileReadiness::Missing);
  EXPECT_EQ(test::run(file_readiness(test::test_runtime().blocking_pool(), dir / "gone.pdf")),
            FileReadiness::Missing);
}
