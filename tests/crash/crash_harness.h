#pragma once
// Kills the real agent (the headless agent program) with SIGKILL at random moments while
// files flow into its watched folder, against the fake service on 127.0.0.1, then lets it
// settle and counts what became of every file. Shared by the crash test (a few kills) and
// the long crash run in bench/.
//
// Rounds cycle through three moments: intake with the service up, an outage (the
// profile's address refuses connections, so files are parked), and the drain after the
// outage. Between rounds a file of a fixed name is rewritten once its content was seen. Every unique content must end uploaded exactly once, or
// accounted for by an 'error' row with a message; no row may stay 'pending' without a
// queue item or a stored result; the database must pass its integrity check.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvik::test {

struct CrashOptions {
  std::filesystem::path agent;  // the headless agent program
  int kills = 4;
  int files_per_round = 5;
  unsigned seed = 1;
  double clock_speed = 100;                      // the agent's waits, shortened
  std::chrono::milliseconds max_kill_delay{1500};  // a kill comes at a random moment up to this
  std::chrono::seconds settle_limit{90};
  bool verbose = false;
  // Every fourth name not UTF-8. Off by default: such names are not yet admitted by the
  // folder scan or the watcher at all, so they would count as lost.
  bool odd_names = false;
};

struct CrashStats {
  int runs = 0;  // starts of the agent, the settling one included
  int kills = 0;
  int files = 0;  // unique contents dropped
  int uploaded_once = 0;
  int accounted = 0;  // not uploaded, but an 'error' row says why
  int lost = 0;
  int duplicated = 0;
  int stuck = 0;  // 'pending' rows with no queue item and no result
  bool settled = false;
  bool integrity_ok = false;
  std::vector<std::string> problems;  // one line per lost, duplicated or stuck file
};

CrashStats run_crash_scenario(const CrashOptions& options);

}  // namespace quorvik::test
