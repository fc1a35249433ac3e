#include "support/test_support.h"
#include "intake/watcher.h"

#include <gtest/gtest.h>

#include "fakes/manual_clock.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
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

template <class F>
bool eventually(F done, std::chrono::seconds bound = 20s) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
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
  // It is watched once it appears (a drive or share mounted later).
  EXPECT_TRUE(h.manager->rearm_lost().empty());
  fs::create_directories(dir / "missing");
  EXPECT_EQ(h.manager->rearm_lost(), std::vector<std::string>{"f1"});
  EXPECT_TRUE(h.manager->is_watching("f1"));
  write_file(dir / "missing" / "mounted.pdf");
  ASSERT_TRUE(h.wait_for(dir / "missing" / "mounted.pdf"));
  ASSERT_TRUE(h.manager->unwatch_folder("f1").ok());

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

TEST(Watcher, AFolderMovedIntoARecursiveTreeIsScannedAndWatched) {
  test::TempDir dir;
  fs::create_directories(dir / "watched");
  fs::create_directories(dir / "outside" / "batch" / "nested");
  write_file(dir / "outside" / "batch" / "a.pdf");
  write_file(dir / "outside" / "batch" / "nested" / "b.csv");
  write_file(dir / "outside" / "batch" / "notes.txt");
  Harness h;
  ASSERT_TRUE(h.manager->watch_folder("f1", dir / "watched", true).ok());

  fs::rename(dir / "outside" / "batch", dir / "watched" / "batch");
  ASSERT_TRUE(h.wait_for(dir / "watched" / "batch" / "a.pdf"));
  ASSERT_TRUE(h.wait_for(dir / "watched" / "batch" / "nested" / "b.csv"));
  // Its folders are watched from now on.
  write_file(dir / "watched" / "batch" / "nested" / "later.xml");
  ASSERT_TRUE(h.wait_for(dir / "watched" / "batch" / "nested" / "later.xml"));
  EXPECT_EQ(h.received.size(), 3u);
}

TEST(Watcher, AFolderThatGoesAwayIsNotWatchedUntilItIsBackAndWatchedAgain) {
  // How the folder goes away: deleted with its contents, moved elsewhere, or carried off
  // by its parent's rename (the watch runs on and only the path tells). `aside`: where the
  // folder's old directory is then, if anywhere.
  struct Way {
    const char* what;
    std::function<void(const fs::path& root)> go;
    const char* aside;
  };
  const std::vector<Way> ways = {
      {"deleted", [](const fs::path& root) { fs::remove_all(root / "parent" / "inbox"); }, nullptr},
      {"moved", [](const fs::path& root) { fs::rename(root / "parent" / "inbox", root / "aside"); }, "aside"},
      {"parent renamed", [](const fs::path& root) { fs::rename(root / "parent", root / "parent-old"); },
       "parent-old/inbox"},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    test::TempDir dir;
    const auto inbox = dir / "parent" / "inbox";
    fs::create_directories(inbox / "sub");
    fs::create_directories(dir / "other");
    Harness h;
    test::LogCapture logs(spdlog::level::info);
    ASSERT_TRUE(h.manager->watch_folder("f1", inbox, true).ok());
    ASSERT_TRUE(h.manager->watch_folder("f2", dir / "other", false).ok());

    way.go(dir.path());
    ASSERT_TRUE(eventually([&] { return !h.manager->is_watching("f1"); }));
    EXPECT_TRUE(h.manager->is_watching("f2"));
    EXPECT_TRUE(h.manager->rearm_lost().empty()) << "nothing to watch yet";
    EXPECT_TRUE(logs.contains(fmt::format("Watch lost for folder f1: {}", inbox.native())));
    if (way.aside) {  // the folder's directory is not followed to its new place
      write_file(dir.path() / way.aside / "sub" / "moved-away.pdf");
    }

    fs::create_directories(inbox / "sub");
    EXPECT_EQ(h.manager->rearm_lost(), std::vector<std::string>{"f1"});
    EXPECT_TRUE(h.manager->is_watching("f1"));
    EXPECT_TRUE(logs.contains(fmt::format("Watching folder again: f1 at {}", inbox.native())));
    EXPECT_TRUE(h.manager->rearm_lost().empty());
    write_file(inbox / "sub" / "back.pdf");
    ASSERT_TRUE(h.wait_for(inbox / "sub" / "back.pdf"));
    write_file(dir / "other" / "still.pdf");
    ASSERT_TRUE(h.wait_for(dir / "other" / "still.pdf"));
    if (way.aside) {
      EXPECT_FALSE(h.got(dir.path() / way.aside / "sub" / "moved-away.pdf"));
      EXPECT_FALSE(h.got(inbox / "sub" / "moved-away.pdf")) << "nor reported under the path it left";
    }

    // A folder unwatched while lost is not brought back.
    fs::remove_all(inbox);
    ASSERT_TRUE(eventually([&] { return !h.manager->is_watching("f1"); }));
    ASSERT_TRUE(h.manager->unwatch_folder("f1").ok());
    fs::create_directories(inbox);
    EXPECT_TRUE(h.manager->rearm_lost().empty());
    EXPECT_FALSE(h.manager->is_watching("f1"));
  }
}

TEST(Watcher, FiveHundredFoldersShareOneInotifyInstance) {
  test::TempDir dir;
  const size_t before = test::inotify_instances();
  Harness h;
  constexpr int FOLDERS = 500;
  for (int i = 0; i < FOLDERS; ++i) {
    auto folder = dir / fmt::format("folder{:03}", i);
    fs::create_directories(folder / "sub");
    ASSERT_TRUE(h.manager->watch_folder(fmt::format("f{}", i), folder, i % 2 == 1).ok()) << i;
  }
  EXPECT_EQ(test::inotify_instances(), before + 1);
  for (int i = 0; i < FOLDERS; ++i) ASSERT_TRUE(h.manager->is_watching(fmt::format("f{}", i))) << i;

  write_file(dir / "folder499" / "sub" / "last.pdf");
  ASSERT_TRUE(h.wait_for(dir / "folder499" / "sub" / "last.pdf"));
  write_file(dir / "folder000" / "first.pdf");
  ASSERT_TRUE(h.wait_for(dir / "folder000" / "first.pdf"));

  h.manager->stop_all();
  EXPECT_FALSE(h.manager->is_watching("f499"));
  EXPECT_EQ(test::inotify_instances(), before);
}

TEST(Watcher, OverlappingFoldersKeepTheirWatchesWhenOneIsUnwatched) {
  test::TempDir dir;
  fs::create_directories(dir / "shared" / "inner");
  Harness h;
  // The same folder for two profiles, and a folder inside a recursive one.
  ASSERT_TRUE(h.manager->watch_folder("a", dir / "shared", true).ok());
  ASSERT_TRUE(h.manager->watch_folder("b", dir / "shared", false).ok());
  ASSERT_TRUE(h.manager->watch_folder("c", dir / "shared" / "inner", false).ok());

  write_file(dir / "shared" / "inner" / "one.pdf");
  ASSERT_TRUE(h.wait_for(dir / "shared" / "inner" / "one.pdf"));

  ASSERT_TRUE(h.manager->unwatch_folder("a").ok());
  write_file(dir / "shared" / "top.pdf");
  write_file(dir / "shared" / "inner" / "two.pdf");
  ASSERT_TRUE(h.wait_for(dir / "shared" / "top.pdf"));
  ASSERT_TRUE(h.wait_for(dir / "shared" / "inner" / "two.pdf"));

  ASSERT_TRUE(h.manager->unwatch_folder("c").ok());
  fs::create_directories(dir / "shared" / "newsub");
  write_file(dir / "shared" / "newsub" / "deep.pdf");  // only the recursive folder saw these
  write_file(dir / "shared" / "inner" / "three.pdf");
  write_file(dir / "shared" / "marker.pdf");
  ASSERT_TRUE(h.wait_for(dir / "shared" / "marker.pdf"));
  EXPECT_FALSE(h.got(dir / "shared" / "newsub" / "deep.pdf"));
  EXPECT_FALSE(h.got(dir / "shared" / "inner" / "three.pdf"));
  EXPECT_TRUE(h.manager->is_watching("b"));
  EXPECT_FALSE(h.manager->is_watching("a"));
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
  EXPECT_FALSE(test::run(is_file_ready(test::test_runtime().blocking_pool(), system_clock(), file)));

  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(check_file_readiness(file), FileReadiness::Ready);
  EXPECT_TRUE(test::run(is_file_ready(test::test_runtime().blocking_pool(), system_clock(), file)));

  // A reader alongside does not hold it up; a vanished file is not waited for.
  std::ifstream reader(file);
  EXPECT_EQ(check_file_readiness(file), FileReadiness::Ready);
  EXPECT_EQ(check_file_readiness(dir / "gone.pdf"), FileReadiness::Missing);
  EXPECT_EQ(test::run(file_readiness(test::test_runtime().blocking_pool(), system_clock(), dir / "gone.pdf")),
            FileReadiness::Missing);
}

namespace {

template <class F>
auto on_pool(asio::thread_pool& pool, F f) {
  std::promise<decltype(f())> result;
  asio::post(pool, [&] { result.set_value(f()); });
  return result.get_future().get();
}

// A hand-moved clock whose every sleep lets a writer act once: what happens to the file
// while the checker waits out its window.
class WriterClock final : public Clock {
 public:
  explicit WriterClock(std::function<void()> during_sleep) : during_sleep_(std::move(during_sleep)) {}
  Monotonic now() const override { return clock_.now(); }
  Wall wall_now() const override { return clock_.wall_now(); }
  Task<void> sleep(std::chrono::milliseconds d) override {
    ++sleeps;
    slept += d;
    during_sleep_();
    return clock_.sleep(d);
  }
  void sleep_blocking(std::chrono::milliseconds d) override { clock_.sleep_blocking(d); }
  void advance(std::chrono::milliseconds d) { clock_.advance(d); }

  int sleeps = 0;
  std::chrono::milliseconds slept{0};

 private:
  std::function<void()> during_sleep_;
  test::ManualClock clock_;
};

}  // namespace

TEST(FileReadiness, AnotherUsersFileIsReadyOnlyOnceItsSizeAndTimeHoldStill) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  test::TempDir dir;
  const auto file = dir.write("scan.pdf", "%PDF-1.7 page 1\n");
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  // A runtime of the test's own, whose one blocking thread takes every look without
  // CAP_LEASE. A pool alone would be destroyed while the runtime thread that posted the
  // last look may still be inside that post; a runtime stops its threads in order.
  Runtime rt(1, 1);
  auto& pool = rt.blocking_pool();
  auto run = [&rt](auto task) { return rt.block_on(std::move(task)); };
  ASSERT_TRUE(on_pool(pool, test::drop_lease_capability));
  ASSERT_EQ(on_pool(pool, [&] { return check_file_readiness(file); }), FileReadiness::Unknown);

  // A slow writer that adds a page during each of the first three windows.
  int pages_left = 3;
  auto clock = std::make_shared<WriterClock>([&] {
    if (pages_left-- > 0) std::ofstream(file, std::ios::app | std::ios::binary) << "more page data\n";
  });
  // A file nobody wrote for a whole window of real time is settled at once; a slow machine
  // can take that long between two looks, so each look starts from a fresh status change
  // (a chmod, which keeps the size and the modification time).
  auto just_changed = [&] { ASSERT_EQ(::chmod(file.c_str(), 0644), 0); };
  for (int i = 0; i < 3; ++i) {
    just_changed();
    EXPECT_EQ(run(file_readiness(pool, clock, file)), FileReadiness::Busy) << i;
  }
  just_changed();
  EXPECT_EQ(run(file_readiness(pool, clock, file)), FileReadiness::Ready);
  EXPECT_EQ(clock->sleeps, 4);
  EXPECT_EQ(clock->slept, 4 * READINESS_SETTLE_WINDOW);

  // A stamp taken earlier (at the start of a pass) counts toward the window.
  just_changed();
  auto seen = run(stamp_files(pool, clock, {file.native()}));
  clock->advance(READINESS_SETTLE_WINDOW / 4);
  EXPECT_EQ(run(file_readiness(pool, clock, file, seen.at(0))), FileReadiness::Ready);
  EXPECT_EQ(clock->slept, 4 * READINESS_SETTLE_WINDOW + READINESS_SETTLE_WINDOW * 3 / 4);
  clock->advance(READINESS_SETTLE_WINDOW);
  EXPECT_EQ(run(file_readiness(pool, clock, file, seen.at(0))), FileReadiness::Ready);
  EXPECT_EQ(clock->sleeps, 5) << "a window already over is not waited again";

  // Changes within the window that keep the size, and a file that goes.
  struct Case {
    const char* what;
    std::function<void()> during_window;
    FileReadiness expected;
  };
  const std::vector<Case> cases = {
      {"rewritten in place, same size", [&] {
         std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
         f << "%PDF-1.7 PAGE 1\n";
         timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 0}};
         ::utimensat(AT_FDCWD, file.c_str(), times, 0);
       }, FileReadiness::Busy},
      {"left alone", [] {}, FileReadiness::Ready},
      {"deleted", [&] { fs::remove(file); }, FileReadiness::Missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto case_clock = std::make_shared<WriterClock>(c.during_window);
    just_changed();
    EXPECT_EQ(run(file_readiness(pool, case_clock, file)), c.expected);
  }
}
