/*
 * Keeps a next run time for each folder and, on a fixed tick, hands the folders that have come due
 * to a callback. The task table, the running flag and the clock are held through shared pointers,
 * and the coroutines take their own copies, so a detached loop can outlive the Scheduler that
 * started it. The table is read and changed only under its async mutex; the flag is atomic and
 * needs no lock.
 */
#include "intake/scheduler.h"

#include "util/log.h"
#include "util/time.h"

#include <array>
#include <utility>

namespace quorvik {
namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("quorvik_desktop_lib::scheduler"); }

// "2026-04-01 09:30:15 UTC", with the fraction of the second when it is not zero.
std::string utc_display(Clock::Wall t) {
  std::string s = format_rfc3339(t);  // "2026-04-01T09:30:15[.fff]+00:00"
  s[10] = ' ';
  // Cuts the six characters of "+00:00" off the end, so a fraction before them stays.
  s.resize(s.size() - 6);
  return s + " UTC";
}

// A template because Scheduler::Shared is private: a free function cannot name the type but can
// deduce it.
template <class Shared>
Task<std::vector<std::string>> collect_due_impl(std::shared_ptr<Shared> shared, std::shared_ptr<Clock> clock) {
  const auto tick = clock->wall_now();
  std::vector<std::string> due;
  auto guard = co_await shared->mutex.lock();
  for (auto& [id, task] : shared->tasks) {
    if (task.next_run > tick) continue;
    // With a 1h interval, a run due at 09:00:00 and seen at 09:00:20 is next due at 10:00:20.
    due.push_back(id);
    // Counted from this tick: runs missed while the machine slept are not caught up.
    task.next_run = tick + task.interval;
    logger()->debug("Scheduler: folder {} is due, next run at {}", id, utc_display(task.next_run));
  }
  co_return due;
}

template <class Shared>
Task<void> scheduler_loop(std::shared_ptr<Shared> shared, std::shared_ptr<std::atomic<bool>> running,
                          std::shared_ptr<Clock> clock, SchedulerTrigger trigger) {
  logger()->info("Scheduler: started (checking every {}s)", SCHEDULER_TICK_SECS);
  for (;;) {
    co_await clock->sleep(std::chrono::seconds(SCHEDULER_TICK_SECS));
    // Looked at only after the sleep, so a stop can take a whole tick to end the loop.
    if (!running->load()) {
      logger()->info("Scheduler: stopped");
      co_return;
    }
    auto due = co_await collect_due_impl(shared, clock);
    if (due.empty()) continue;
    // The table's lock is already released here. A throwing trigger must not end the loop; its
    // folders have been moved on already, so they wait a full interval for the next try.
    try {
      trigger(std::move(due));
    } catch (const std::exception& e) {
      logger()->error("Scheduler: trigger failed: {}", e.what());
    }
  }
}

}  // namespace

std::optional<std::chrono::seconds> parse_schedule_interval(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, int>, 4> INTERVALS = {
      {{"1h", 3600}, {"4h", 14400}, {"8h", 28800}, {"24h", 86400}}};
  for (const auto& [name, secs] : INTERVALS)
    if (text == name) return std::chrono::seconds(secs);
  logger()->warn("Unknown schedule interval: {}", text);
  return std::nullopt;
}

Scheduler::Scheduler(std::shared_ptr<Clock> clock)
    : tasks_(std::make_shared<Shared>()),
      running_(std::make_shared<std::atomic<bool>>(false)),
      clock_(std::move(clock)) {}

namespace {
template <class Shared>
Task<void> add_task_impl(std::shared_ptr<Shared> shared, std::shared_ptr<Clock> clock, std::string folder_id,
                         std::chrono::seconds interval) {
  ScheduledTask task{folder_id, interval, clock->wall_now() + interval};
  auto guard = co_await shared->mutex.lock();
  logger()->info("Scheduler: added task for folder {} (interval: {}s)", folder_id, interval.count());
  // The task took its own copy of the id above, so the key can be moved from here.
  shared->tasks.insert_or_assign(std::move(folder_id), std::move(task));
}
}  // namespace

Task<void> Scheduler::add_task(std::string folder_id, std::chrono::seconds interval) {
  return add_task_impl(tasks_, clock_, std::move(folder_id), interval);
}

namespace {
template <class Shared>
Task<void> start_impl(std::shared_ptr<Shared> shared, std::shared_ptr<std::atomic<bool>> running,
                      std::shared_ptr<Clock> clock, SchedulerTrigger trigger) {
  // Set before the loop is spawned, since the loop ends at its first wake-up if it finds the flag
  // clear.
  running->store(true);
  asio::co_spawn(co_await asio::this_coro::executor,
                 scheduler_loop(std::move(shared), std::move(running), std::move(clock), std::move(trigger)),
                 asio::detached);
}
}  // namespace

Task<void> Scheduler::start(SchedulerTrigger trigger) {
  return start_impl(tasks_, running_, clock_, std::move(trigger));
}

Task<std::vector<std::string>> Scheduler::collect_due() { return collect_due_impl(tasks_, clock_); }

void Scheduler::stop() { running_->store(false); }

bool Scheduler::is_running() const { return running_->load(); }

}  // namespace quorvik
