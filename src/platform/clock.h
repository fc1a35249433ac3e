#pragma once
// One injectable source of time for every period, wait and time stamp in a loop, so
// tests run the production constants fast (a scaled clock) or step by step (a manual
// clock of their own).

#include "platform/runtime.h"

#include <chrono>
#include <memory>

namespace quorvik {

class Clock {
 public:
  using Monotonic = std::chrono::steady_clock::time_point;
  using Wall = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual Monotonic now() const = 0;         // for intervals and stability windows
  virtual Wall wall_now() const = 0;         // for stored time stamps
  virtual Task<void> sleep(std::chrono::milliseconds d) = 0;
  virtual void sleep_blocking(std::chrono::milliseconds d) = 0;  // for foreign threads
};

// The real clock.
std::shared_ptr<Clock> system_clock();

// Real time sped up `factor` times: sleeps are shortened and both clocks run faster,
// so waits keep their production lengths as the code sees them.
std::shared_ptr<Clock> scaled_clock(double factor);

}  // namespace quorvik
