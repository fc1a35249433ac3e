/*
 * Provides a clock that passes the system's times and sleeps through, and one that multiplies the
 * time elapsed since its construction by a factor and divides sleeps by it. Awaited sleeps of both
 * go through one timer coroutine, while blocking sleeps hold the calling thread.
 */
#include "platform/clock.h"

namespace quorvik {
namespace {

Task<void> real_sleep(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

class SystemClock final : public Clock {
 public:
  Monotonic now() const override { return std::chrono::steady_clock::now(); }
  Wall wall_now() const override { return std::chrono::system_clock::now(); }
  Task<void> sleep(std::chrono::milliseconds d) override { return real_sleep(d); }
  void sleep_blocking(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

class ScaledClock final : public Clock {
 public:
  explicit ScaledClock(double f)
      : factor_(f), mono0_(std::chrono::steady_clock::now()), wall0_(std::chrono::system_clock::now()) {}
  Monotonic now() const override {
    return mono0_ + scale(std::chrono::steady_clock::now() - mono0_);
  }
  Wall wall_now() const override {
    // Driven by the steady clock, so setting the system's time after construction does not move
    // this one.
    return wall0_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        scale(std::chrono::steady_clock::now() - mono0_));
  }
  Task<void> sleep(std::chrono::milliseconds d) override { return real_sleep(shrink(d)); }
  void sleep_blocking(std::chrono::milliseconds d) override { std::this_thread::sleep_for(shrink(d)); }

 private:
  std::chrono::steady_clock::duration scale(std::chrono::steady_clock::duration d) const {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d * factor_);
  }
  std::chrono::nanoseconds shrink(std::chrono::milliseconds d) const {
    // Nanoseconds keep short sleeps from rounding to nothing: 5 ms at factor 1000 becomes 5000 ns,
    // where whole milliseconds would give 0.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d / factor_);
  }
  double factor_;
  Monotonic mono0_;
  Wall wall0_;
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static auto c = std::make_shared<SystemClock>();
  return c;
}

// The factor must be above zero, since sleeps are divided by it.
std::shared_ptr<Clock> scaled_clock(double factor) { return std::make_shared<ScaledClock>(factor); }

}  // namespace quorvik
