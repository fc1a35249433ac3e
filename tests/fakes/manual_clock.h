#pragma once
// A Clock for tests: time stands still until the test moves it, and a sleep moves it by
// its own length and returns at once.

#include "platform/clock.h"
#include "platform/runtime.h"

#include <chrono>
#include <mutex>

namespace quorvik::test {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(Wall wall_start = Wall{}, Monotonic mono_start = Monotonic{})
      : mono_(mono_start), wall_(wall_start) {}

  Monotonic now() const override {
    std::lock_guard l(m_);
    return mono_;
  }
  Wall wall_now() const override {
    std::lock_guard l(m_);
    return wall_;
  }
  // Lets other tasks run before it returns, as a real sleep would: a loop that sleeps
  // never holds its thread.
  Task<void> sleep(std::chrono::milliseconds d) override {
    advance(d);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  void sleep_blocking(std::chrono::milliseconds d) override { advance(d); }

  // Moves both clocks forward.
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard l(m_);
    mono_ += std::chrono::duration_cast<Monotonic::duration>(d);
    wall_ += std::chrono::duration_cast<Wall::duration>(d);
  }
  // Sets the wall clock alone, as a user changing the system time does.
  void set_wall(Wall w) {
    std::lock_guard l(m_);
    wall_ = w;
  }

 private:
  mutable std::mutex m_;
  Monotonic mono_;
  Wall wall_;
};

}  // namespace quorvik::test
