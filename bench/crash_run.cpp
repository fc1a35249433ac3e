// The long crash run: the real agent killed with SIGKILL many times at random moments
// (intake, parked files during an outage, the drain) while files flow, then settled.
// Prints runs / lost / duplicated / stuck for every scenario and in total.
//
//   bench_crash_run [--scenarios N] [--kills K] [--files F] [--seed S] [--odd-names] [--verbose]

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
  fmt::print("machine: {} cores; load is whatever else runs now\n", std::thread::hardware_concurrency());
  CrashStats total;
  bool clean = true;
  for (int n = 0; n < scenarios; ++n, ++o.seed) {
    const CrashStats s = run_crash_scenario(o);
    fmt::print("seed {:>6}: runs {:>4}  kills {:>4}  files {:>5}  uploaded once {:>5}  accounted {:>4}  lost {:>3}  "
               "duplicated {:>3}  stuck {:>3}  settled {}  integrity {}\n",
               o.seed, s.runs, s.kills, s.files, s.uploaded_once, s.accounted, s.lost, s.duplicated, s.stuck,
               s.settled ? "yes" : "NO", s.integrity_ok ? "ok" : "FAILED");
    for (const auto& p : s.problems) fmt::print("    {}\n", p);
    total.runs += s.runs;
    total.kills += s.kills;
    total.files += s.files;
    total.uploaded_once += s.uploaded_once;
    total.accounted += s.accounted;
    total.lost += s.lost;
    total.duplicated += s.duplicated;
    total.stuck += s.stuck;
    clean = clean && s.settled && s.integrity_ok;
  }
  fmt::print("total: runs {}  kills {}  files {}  uploaded once {}  accounted {}  lost {}  duplicated {}  stuck {}\n",
             total.runs, total.kills, total.files, total.uploaded_once, total.accounted, total.lost, total.duplicated,
             total.stuck);
  return clean && total.lost == 0 && total.duplicated == 0 && total.stuck == 0 ? 0 : 1;
}
