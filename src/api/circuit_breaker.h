#pragma once
// Whether the service is taken to be reachable. Three failed calls in a row open the
// breaker (the agent then works offline and parks new files); the next recorded success
// closes it. Lock-free: called from many tasks and threads at once.
//
// It also counts the successes recorded so far: an upload the service dropped unanswered
// is sent again only once that count has moved on since the drop, so the second copy goes
// to a service that has answered again, never into the outage that dropped the first.

#include <atomic>
#include <cstdint>

namespace quorvik {

class CircuitBreaker {
 public:
  static constexpr std::uint32_t DEFAULT_THRESHOLD = 3;
  explicit CircuitBreaker(std::uint32_t threshold = DEFAULT_THRESHOLD) : threshold_(threshold) {}

  void record_failure();
  void record_success();
  bool is_online() const { return !open_.load(); }

  std::uint32_t consecutive_failures() const { return consecutive_failures_.load(); }
  std::uint32_t threshold() const { return threshold_; }
  std::uint64_t answers() const { return answers_.load(); }

 private:
  std::atomic<std::uint32_t> consecutive_failures_{0};
  const std::uint32_t threshold_;
  std::atomic<bool> open_{false};
  std::atomic<std::uint64_t> answers_{0};
};

}  // namespace quorvik
