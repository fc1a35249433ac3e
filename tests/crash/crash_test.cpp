// The real agent killed with SIGKILL at random moments (bursts of intake against a slow
// service, parked files during an outage, the drain) and restarted: nothing lost, nothing
// sent twice but flagged as a possible duplicate, no row that says "reply lost" of a file
// the service never received, nothing stuck.

#include "crash/crash_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

namespace quorvik::test {
namespace {

TEST(Crash, KilledAtRandomMomentsTheAgentLosesNothingAndSendsNothingTwice) {
  CrashOptions o;
  o.agent = QUORVIK_HEADLESS_AGENT;
  o.kills = 6;
  // A fresh seed each run (printed, so a failure can be replayed with CRASH_SEED).
  const char* fixed = std::getenv("CRASH_SEED");
  o.seed = fixed ? static_cast<unsigned>(std::strtoul(fixed, nullptr, 10)) : std::random_device{}();
  SCOPED_TRACE("CRASH_SEED=" + std::to_string(o.seed));
  const CrashStats s = run_crash_scenario(o);
  std::string problems;
  for (const auto& p : s.problems) problems += p + "\n";
  EXPECT_EQ(s.kills, 6);
  EXPECT_TRUE(s.settled) << problems;
  EXPECT_TRUE(s.integrity_ok);
  EXPECT_EQ(s.lost, 0) << problems;
  EXPECT_EQ(s.duplicated, 0) << problems;
  EXPECT_EQ(s.sent_three_times, 0) << problems;
  EXPECT_EQ(s.falsely_reply_lost, 0) << problems;
  EXPECT_EQ(s.stuck, 0) << problems;
  EXPECT_EQ(s.uploaded_once + s.sent_twice_flagged + s.accounted, s.files);
  EXPECT_GT(s.uploaded_once, 0);
}

}  // namespace
}  // namespace quorvik::test
