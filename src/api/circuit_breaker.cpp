#include "api/circuit_breaker.h"

#include "util/log.h"

namespace quorvik {
namespace {
auto logger() {
  static auto l = get_logger("quorvik_desktop_lib::api_client");
  return l;
}
}  // namespace

void CircuitBreaker::record_failure() {
  std::uint32_t n = consecutive_failures_.fetch_add(1) + 1;
  if (n < threshold_) return;
  // Two failures at the same moment may both warn; the breaker ends open either way.
  if (open_.load()) return;
  logger()->warn("Circuit breaker: {} consecutive failures, switching to offline mode", n);
  open_.exchange(true);
}

void CircuitBreaker::record_success() {
  answers_.fetch_add(1);
  consecutive_failures_.exchange(0);
  if (open_.exchange(false)) logger()->info("Circuit breaker: connection restored");
}

}  // namespace quorvik
