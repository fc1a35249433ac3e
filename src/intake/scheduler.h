#pragma once
// The interval scheduler: folder id → interval and next run (wall-clock UTC). A loop
// wakes every 30 s, moves the next run of each due folder on from that tick and hands
// the due ids, in one list, to the trigger given at start.

#include "platform/async_mutex.h"
#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvik {

inline constexpr int SCHEDULER_TICK_SECS = 30;

// "1h", "4h", "8h", "24h" exactly; anything else warns "Unknown schedule interval: {}".
std::optional<std::chrono::seconds> parse_schedule_interval(std::string_view text);

struct ScheduledTask {
  std::string folder_id;
  std::chrono::seconds interval;
  Clock::Wall next_run;
};

// Called with the due folder ids; must return without waiting for the work it starts.
using SchedulerTrigger = std::function<void(std::vector<std::string>)>;

class Scheduler {
 public:
  explicit Scheduler(std::shared_ptr<Clock> clock = system_clock());

  // Registers the folder (or replaces its entry), first due one interval from now.
  Task<void> add_task(std::string folder_id, std::chrono::seconds interval);

  // Sets the running flag and starts the loop detached on the caller's executor.
  Task<void> start(SchedulerTrigger trigger);

  // One tick's check: reads the clock once, answers the due ids and moves each due
  // folder's next run to the tick's time plus its interval. The loop calls this after
  // each sleep; tests call it directly.
  Task<std::vector<std::string>> collect_due();

  // Clears the running flag; the loop ends at its next wake-up (used at quit).
  void stop();
  bool is_running() const;

 private:
  struct Shared {
    AsyncMutex mutex;
    std::unordered_map<std::string, ScheduledTask> tasks;
  };
  std::shared_ptr<Shared> tasks_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace quorvik
