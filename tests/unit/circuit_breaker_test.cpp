/*
 * Checks when repeated failures switch the client to offline mode, when it returns, and what is
 * logged on the way. Each sequence of failures and successes runs on a new breaker while a log
 * capture listens, so state and messages are judged together. The last test fixes the texts that
 * the API errors show.
 */
#include "api/api_error.h"
#include "api/circuit_breaker.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

using namespace quorvik;

namespace {

// Counts lines, not occurrences: a line that holds the text twice counts once.
int count_lines(const test::LogCapture& log, std::string_view text) {
  int n = 0;
  for (auto& l : log.lines())
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

}  // namespace

TEST(CircuitBreaker, Sequences) {
  struct Case {
    std::string steps;  // f = failure, s = success
    bool online;
    std::uint32_t count;
    int warnings;
    int restores;
  };
  // The third failure in a row switches offline. In "ffsff" the success resets the count, so it
  // ends at 2 and stays online. In "fffff" the count goes on to 5 but the warning comes once, and
  // "fffss" reports the return once. A new run of three after a return warns again, as "fffsfff"
  // shows.
  const Case cases[] = {
      {"ffsff", true, 2, 0, 0},
      {"fff", false, 3, 1, 0},
      {"fffff", false, 5, 1, 0},
      {"fffss", true, 0, 1, 1},
      {"fffsfff", false, 3, 2, 1},
      {"s", true, 0, 0, 0},
  };
  for (auto& c : cases) {
    // The capture must exist before the first step or it would miss lines, and a new one per case
    // keeps the counts apart.
    test::LogCapture log;
    CircuitBreaker cb;
    for (char step : c.steps) step == 'f' ? cb.record_failure() : cb.record_success();
    EXPECT_EQ(cb.is_online(), c.online) << c.steps;
    EXPECT_EQ(cb.consecutive_failures(), c.count) << c.steps;
    EXPECT_EQ(count_lines(log, "Circuit breaker: 3 consecutive failures, switching to offline mode"), c.warnings)
        << c.steps;
    EXPECT_EQ(count_lines(log, "Circuit breaker: connection restored"), c.restores) << c.steps;
  }
  test::LogCapture log;
  CircuitBreaker cb;
  for (int i = 0; i < 3; ++i) cb.record_failure();
  // The earlier counts match only the message; this also fixes the level and the module name in
  // front of it.
  EXPECT_TRUE(log.contains("[warning] quorvik_desktop_lib::api_client: Circuit breaker: 3 consecutive failures"))
      << log.joined();
}

TEST(ApiErrorText, Kinds) {
  EXPECT_EQ(ApiError::connection_lost("").text(), "Quorvik connection lost: ");
  EXPECT_EQ(ApiError::connection_lost("timed out").text(), "Quorvik connection lost: timed out");
  EXPECT_EQ(ApiError::auth_expired().text(), "API key expired \u2014 please re-enter");
  EXPECT_EQ(ApiError::entry_rejected({"classification failed"}).text(), "Entry rejected: classification failed");
  // Several reasons are joined with a comma and a space. An empty list or an empty detail keeps
  // the prefix with its trailing space.
  EXPECT_EQ(ApiError::entry_rejected({"a", "b"}).text(), "Entry rejected: a, b");
  EXPECT_EQ(ApiError::entry_rejected({}).text(), "Entry rejected: ");
  EXPECT_EQ(ApiError::server_error("HTTP 503").text(), "Quorvik server error: HTTP 503");
  EXPECT_EQ(ApiError::period_locked("March").text(), "Period locked: March");
  // The error can be handed straight to fmt, and gives the same words as text().
  EXPECT_EQ(fmt::format("{}", ApiError::auth_expired()), ApiError::auth_expired().text());
}
