// The long crash run: the real agent killed with SIGKILL many times at random moments
// (bursts of intake against a service that answers each upload after 0.2-3 s, parked
// files during an outage, the drain), then settled. Prints runs / files / lost /
// duplicated / falsely "reply lost" / stuck for every scenario and in total, with the
// true "reply lost" rows and the upload bodies cut off by a kill beside them.
//
// With --hostile the agent reaches the service through a relay that resets some
// connections 1 KiB into their request and restarts once in every intake round, and the
// files are small invoices (20-200 KB); each run then prints one line: runs, files, lost
// (never received whole), sent twice unflagged, sent twice flagged, reply lost, stuck.
//
//   bench_crash_run [--scenarios N] [--kills K] [--files F] [--seed S] [--odd-names] [--hostile] [--verbose]

#include "bench_support.h"
#include "crash/crash_harness.h"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  using namespace quorvik::test;
  int scenarios = 5;
  CrashOptions o;
  o.agent = QUORVIK_HEADLESS_AGENT;
  o.kills = 20;
  o.seed = 1;
  for (int i = 1; i < argc; ++i) {
    auto arg = [&](const char* name) { return std::strcmp(argv[i], name) == 0 && i + 1 < argc; };
    if (arg("--scenarios")) scenarios = std::atoi(argv[++i]);
    else if (arg("--kills")) o.kills = std::atoi(argv[++i]);
    else if (arg("--files")) o.files_per_round = std::atoi(argv[++i]);
    else if (arg("--seed")) o.seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    else if (std::strcmp(argv[i], "--verbose") == 0) o.verbose = true;
    else if (std::strcmp(argv[i], "--odd-names") == 0) o.odd_names = true;
    else if (std::strcmp(argv[i], "--hostile") == 0) o.hostile_network = true;
  }
  fmt::print("machine: {}\n", quorvik::bench::machine_load());
  CrashStats total;
  bool clean = true;
  for (int n = 0; n < scenarios; ++n, ++o.seed) {
    const CrashStats s = run_crash_scenario(o);
    if (o.hostile_network)
      fmt::print("hostile seed {}: runs {}  files {}  lost {}  sent twice unflagged {}  sent twice flagged {}  reply "
                 "lost {}  stuck {}  | falsely \"reply lost\" {}  kills {}  restarts {}  relay resets {}  settled {}  "
                 "integrity {}\n",
                 o.seed, s.runs, s.files, s.never_received, s.duplicated, s.sent_twice_flagged, s.reply_lost, s.stuck,
                 s.falsely_reply_lost, s.kills, s.restarts, s.relay_resets, s.settled ? "yes" : "NO",
                 s.integrity_ok ? "ok" : "FAILED");
    else
      fmt::print("seed {:>10}: runs {:>4}  files {:>5}  lost {:>3}  duplicated {:>3}  falsely \"reply lost\" {:>3}  "
                 "stuck {:>3}  | once {:>5}  accounted {:>3}  true \"reply lost\" {:>3}  cut short {:>3}  kills {:>4}  "
                 "settled {}  integrity {}\n",
                 o.seed, s.runs, s.files, s.lost, s.duplicated, s.falsely_reply_lost, s.stuck, s.uploaded_once,
                 s.accounted, s.reply_lost, s.cut_short, s.kills, s.settled ? "yes" : "NO",
                 s.integrity_ok ? "ok" : "FAILED");
    for (const auto& p : s.problems) fmt::print("    {}\n", p);
    for (const auto& n : s.notes) fmt::print("    {}\n", n);
    total.runs += s.runs;
    total.kills += s.kills;
    total.files += s.files;
    total.uploaded_once += s.uploaded_once;
    total.accounted += s.accounted;
    total.lost += s.lost;
    total.duplicated += s.duplicated;
    total.falsely_reply_lost += s.falsely_reply_lost;
    total.reply_lost += s.reply_lost;
    total.cut_short += s.cut_short;
    total.stuck += s.stuck;
    total.sent_twice_flagged += s.sent_twice_flagged;
    total.never_received += s.never_received;
    total.restarts += s.restarts;
    total.relay_resets += s.relay_resets;
    clean = clean && s.settled && s.integrity_ok;
  }
  if (o.hostile_network) {
    fmt::print("hostile total: runs {}  files {}  lost {}  sent twice unflagged {}  sent twice flagged {}  reply lost "
               "{}  stuck {}  | falsely \"reply lost\" {}  kills {}  restarts {}  relay resets {}\n",
               total.runs, total.files, total.never_received, total.duplicated, total.sent_twice_flagged,
               total.reply_lost, total.stuck, total.falsely_reply_lost, total.kills, total.restarts,
               total.relay_resets);
    return clean && total.never_received == 0 && total.duplicated == 0 && total.stuck == 0 ? 0 : 1;
  }
  fmt::print("total: runs {}  files {}  lost {}  duplicated {}  falsely \"reply lost\" {}  stuck {}  | once {}  "
             "accounted {}  true \"reply lost\" {}  cut short {}  kills {}\n",
             total.runs, total.files, total.lost, total.duplicated, total.falsely_reply_lost, total.stuck,
             total.uploaded_once, total.accounted, total.reply_lost, total.cut_short, total.kills);
  return clean && total.lost == 0 && total.duplicated == 0 && total.falsely_reply_lost == 0 && total.stuck == 0 ? 0
                                                                                                           : 1;
}
