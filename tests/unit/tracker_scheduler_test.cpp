#include "fakes/manual_clock.h"
#include "intake/scheduler.h"
#include "support/test_support.h"
#include "intake/watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace quorvik;
using namespace std::chrono_literals;

namespace {

// Time moves only when told to, or when a task sleeps (the sleep advances it).
std::shared_ptr<test::ManualClock> fake_clock() {
  return std::make_shared<test::ManualClock>(std::chrono::sys_days{std::chrono::year{2026} / 4 / 1} + 9h,
                                             Clock::Monotonic{std::chrono::hours(1000)});
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

TEST(PendingFileTracker, TakesAPathOnceItHasBeenQuietForTheWindow) {
  auto clock = fake_clock();
  PendingFileTracker tracker(STABILITY_WINDOW_MS, clock);
  PendingFileTracker copy = tracker;  // copies share one map, as the receiver and the loop do

  test::run(tracker.record_change("/w/a.pdf"));
  clock->advance(499ms);
  EXPECT_TRUE(test::run(copy.take_stable_files()).empty());
  clock->advance(1ms);  // exactly the window counts as quiet
  EXPECT_EQ(test::run(copy.take_stable_files()), std::vector<std::string>{"/w/a.pdf"});
  EXPECT_TRUE(test::run(copy.take_stable_files()).empty());  // handed out once

  // A new report restarts the window: reported at t and t+400 → taken at t+900, not t+500.
  test::run(tracker.record_change("/w/b.pdf"));
  clock->advance(400ms);
  test::run(tracker.record_change("/w/b.pdf"));
  clock->advance(100ms);
  EXPECT_TRUE(test::run(copy.take_stable_files()).empty());
  clock->advance(400ms);
  EXPECT_EQ(test::run(copy.take_stable_files()), std::vector<std::string>{"/w/b.pdf"});
}

TEST(PendingFileTracker, ABurstOfReportsBecomesOneEntry) {
  auto clock = fake_clock();
  PendingFileTracker tracker(STABILITY_WINDOW_MS, clock);
  for (int i = 0; i < 10; ++i) {
    test::run(tracker.record_change("/w/big.pdf"));
    test::run(tracker.record_change("/w/other.csv"));
    clock->advance(50ms);
  }
  clock->advance(500ms);
  EXPECT_EQ(sorted(test::run(tracker.take_stable_files())),
            (std::vector<std::string>{"/w/big.pdf", "/w/other.csv"}));

  test::run(tracker.record_change("/w/big.pdf"));  // reported again after it was taken
  clock->advance(500ms);
  EXPECT_EQ(test::run(tracker.take_stable_files()), std::vector<std::string>{"/w/big.pdf"});
}

TEST(Scheduler, ParsesTheFourIntervalsAndWarnsOnAnythingElse) {
  test::LogCapture logs;
  EXPECT_EQ(parse_schedule_interval("1h"), 3600s);
  EXPECT_EQ(parse_schedule_interval("4h"), 14400s);
  EXPECT_EQ(parse_schedule_interval("8h"), 28800s);
  EXPECT_EQ(parse_schedule_interval("24h"), 86400s);
  EXPECT_TRUE(logs.lines().empty());
  for (const char* bad : {"2h", "12h", "1H", " 1h", "1h ", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_schedule_interval(bad), std::nullopt);
    EXPECT_EQ(logs.lines().back(),
              fmt::format("[warning] quorvik_desktop_lib::scheduler: Unknown schedule interval: {}", bad));
  }
}

TEST(Scheduler, HandsOutFoldersWhenDueAndCountsTheNextRunFromTheTick) {
  auto clock = fake_clock();
  Scheduler s(clock);
  test::LogCapture logs;
  test::run(s.add_task("f1", 3600s));
  test::run(s.add_task("f2", 3600s));
  test::run(s.add_task("f4", 14400s));
  EXPECT_TRUE(logs.contains("Scheduler: added task for folder f1 (interval: 3600s)"));
  EXPECT_TRUE(logs.contains("Scheduler: added task for folder f4 (interval: 14400s)"));

  clock->advance(3599s);
  EXPECT_TRUE(test::run(s.collect_due()).empty());
  clock->advance(1s);  // next run equals the tick's time: due
  EXPECT_EQ(sorted(test::run(s.collect_due())), (std::vector<std::string>{"f1", "f2"}));
  EXPECT_TRUE(logs.contains("[debug] quorvik_desktop_lib::scheduler: Scheduler: folder f1 is due, next run at "
                            "2026-04-01 11:00:00 UTC"));
  EXPECT_TRUE(test::run(s.collect_due()).empty());

  // A late tick: the next run is one interval after that tick, not after the old next run.
  clock->advance(3600s + 20s + 250ms);
  EXPECT_EQ(sorted(test::run(s.collect_due())), (std::vector<std::string>{"f1", "f2"}));
  EXPECT_TRUE(logs.contains("Scheduler: folder f1 is due, next run at 2026-04-01 12:00:20.250 UTC"));
  clock->advance(3599s);
  EXPECT_TRUE(test::run(s.collect_due()).empty());

  // Many intervals missed (the machine slept): each folder comes once.
  clock->advance(10h);
  EXPECT_EQ(sorted(test::run(s.collect_due())), (std::vector<std::string>{"f1", "f2", "f4"}));
  EXPECT_TRUE(test::run(s.collect_due()).empty());
}

TEST(Scheduler, ARegistrationForTheSameFolderReplacesTheOldOne) {
  auto clock = fake_clock();
  Scheduler s(clock);
  test::run(s.add_task("f", 3600s));
  clock->advance(1800s);
  test::run(s.add_task("f", 86400s));
  clock->advance(3600s);
  EXPECT_TRUE(test::run(s.collect_due()).empty());
  clock->advance(86400s - 3600s);
  EXPECT_EQ(test::run(s.collect_due()), std::vector<std::string>{"f"});
}

TEST(Scheduler, FollowsTheWallClockWhenItIsSetBack) {
  auto clock = fake_clock();
  Scheduler s(clock);
  auto start = clock->wall_now();
  test::run(s.add_task("f", 3600s));
  clock->set_wall(start - 1h);
  clock->advance(3600s);
  EXPECT_TRUE(test::run(s.collect_due()).empty());
  clock->advance(3600s);
  EXPECT_EQ(test::run(s.collect_due()), std::vector<std::string>{"f"});
}

namespace {
struct TriggerLog {
  std::mutex m;
  std::vector<std::vector<std::string>> calls;
  std::atomic<bool> done{false};
};
}  // namespace

TEST(Scheduler, LoopTriggersOncePerTickWithEveryDueFolderAndStopsWhenAsked) {
  auto clock = fake_clock();
  auto s = std::make_shared<Scheduler>(clock);
  test::LogCapture logs;
  test::run(s->add_task("a", 3600s));
  test::run(s->add_task("b", 3600s));
  auto log = std::make_shared<TriggerLog>();
  EXPECT_FALSE(s->is_running());
  test::run(s->start([log, s](std::vector<std::string> ids) {
    std::lock_guard l(log->m);
    log->calls.push_back(sorted(std::move(ids)));
    s->stop();  // the loop then ends at its next wake-up
  }));
  for (int i = 0; i < 5000 && !logs.contains("Scheduler: stopped"); ++i) std::this_thread::sleep_for(1ms);

  EXPECT_TRUE(logs.contains("Scheduler: started (checking every 30s)"));
  ASSERT_TRUE(logs.contains("Scheduler: stopped"));
  std::lock_guard l(log->m);
  // 120 sleeps of 30 s reach the hour: both folders arrive together in one call.
  EXPECT_EQ(log->calls, (std::vector<std::vector<std::string>>{{"a", "b"}}));
}
