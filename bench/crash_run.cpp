// The long crash run: the real agent killed with SIGKILL many times at random moments
// (bursts of intake against a service that answers each upload after 0.2-3 s, parked
// files during an outage, the drain), then settled. Prints runs / files / lost /
// duplicated / falsely "reply lost" / stuck for every scenario and in total, with the
// true "reply lost" rows and the upload bodies cut off by a kill beside them.
//
//   bench_crash_run [--scenarios N] [--kills K] [--files F] [--seed S] [--odd-names] [--verbose]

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
  }
  fmt::print("machine: {}\n", quorvik::bench::machine_load());
  CrashStats total;
  bool clean = true;
  for (int n = 0; n < scenarios; ++n, ++o.seed) {
    const CrashStats s = run_crash_scenario(o);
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
    clean = clean && s.settled && s.integrity_ok;
  }
  fmt::print("total: runs {}  files {}  lost {}  duplicated {}  falsely \"reply lost\" {}  stuck {}  | once {}  "
             "accounted {}  true \"reply lost\" {}  cut short {}  kills {}\n",
             total.runs, total.files, total.lost, total.duplicated, total.falsely_reply_lost, total.stuck,
             total.uploaded_once, total.accounted, total.reply_lost, total.cut_short, total.kills);
  return clean && total.lost == 0 && total.duplicated == 0 && total.falsely_reply_lost == 0 && total.stuck == 0 ? 0
                                                                                                           : 1;
}
