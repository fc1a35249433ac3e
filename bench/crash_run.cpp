// The long crash run: the real agent killed with SIGKILL many times at random moments
// (bursts of intake against a service that answers each upload after 0.2-3 s, parked
// files during an outage, the drain), then settled. Prints runs / files / lost /
// duplicated / falsely "reply lost" / stuck for every scenario and in total, with the
// true "reply lost" rows and the upload bodies cut off by a kill beside them.
//
// With --hostile the agent reaches the service through a relay that resets some
// connections 1 KiB into their request and restarts once in every intake round, and the
// files are small invoices (20-200 KB). Its scenarios take turns at what else goes wrong:
// an outage whose address refuses connections; a reset outage (every connection, health
// included, reset once its whole request was read, until the service comes back); a
// service whose health answers while every upload is reset after its whole request; and
// an archive campaign (ZIP archives of invoices, extra folder passes over the unchanged
// archives, one archive saved anew). Each scenario and the total print: lost (never
// received whole), sent twice unflagged, falsely "reply lost", sent three times, second
// drafts from passes, stuck, and beside them the rows ending "reply lost" and the rows
// flagged as possible duplicates. It exits non-zero when any of the first six is not 0.
// By default it runs 8 scenarios of 13 kills (104 kills), each kind twice.
//
// --kind NAME runs only the hostile scenarios of that kind (to replay one by its seed);
// --keep DIR leaves the folder of each scenario with a problem in DIR.
//
//   bench_crash_run [--scenarios N] [--kills K] [--files F] [--seed S] [--odd-names] [--hostile]
//                   [--kind refused|reset-outage|uploads-reset|archives] [--keep DIR] [--verbose]

#include "bench_support.h"
#include "crash/crash_harness.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace quorvik::test;

struct Kind {
  Hostile kind;
  const char* name;
};
constexpr std::array<Kind, 4> HOSTILE_KINDS{{
    {Hostile::Resets, "refused"},
    {Hostile::ResetOutage, "reset-outage"},
    {Hostile::UploadResets, "uploads-reset"},
    {Hostile::Archives, "archives"},
}};

void add(CrashStats& total, const CrashStats& s) {
  total.runs += s.runs;
  total.kills += s.kills;
  total.files += s.files;
  total.uploaded_once += s.uploaded_once;
  total.accounted += s.accounted;
  total.lost += s.lost;
  total.duplicated += s.duplicated;
  total.sent_three_times += s.sent_three_times;
  total.second_drafts += s.second_drafts;
  total.falsely_reply_lost += s.falsely_reply_lost;
  total.reply_lost += s.reply_lost;
  total.reply_lost_rows += s.reply_lost_rows;
  total.flagged_rows += s.flagged_rows;
  total.cut_short += s.cut_short;
  total.stuck += s.stuck;
  total.sent_twice_flagged += s.sent_twice_flagged;
  total.never_received += s.never_received;
  total.restarts += s.restarts;
  total.relay_resets += s.relay_resets;
  total.drops += s.drops;
  total.passes += s.passes;
  total.readds += s.readds;
  total.settled = total.settled && s.settled;
  total.integrity_ok = total.integrity_ok && s.integrity_ok;
}

void print_hostile(const std::string& what, const CrashStats& s) {
  fmt::print("{}: lost {}  sent twice unflagged {}  falsely \"reply lost\" {}  sent three times {}  second drafts "
             "from passes {}  stuck {}  | \"reply lost\" rows {}  flagged rows {}  | runs {}  kills {}  files {}  "
             "sent twice flagged {}  told why not sent {}  relay resets {}  drops {}  restarts {}  passes {}  re-added {}  settled {}  integrity {}\n",
             what, s.never_received, s.duplicated, s.falsely_reply_lost, s.sent_three_times, s.second_drafts, s.stuck,
             s.reply_lost_rows, s.flagged_rows, s.runs, s.kills, s.files, s.sent_twice_flagged, s.accounted, s.relay_resets,
             s.drops, s.restarts, s.passes, s.readds, s.settled ? "yes" : "NO", s.integrity_ok ? "ok" : "FAILED");
}

bool hostile_clean(const CrashStats& s) {
  return s.settled && s.integrity_ok && s.never_received == 0 && s.duplicated == 0 && s.falsely_reply_lost == 0 &&
         s.sent_three_times == 0 && s.second_drafts == 0 && s.stuck == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int scenarios = 0;
  const char* only = nullptr;
  CrashOptions o;
  o.agent = QUORVIK_HEADLESS_AGENT;
  o.kills = 0;
  o.seed = 1;
  for (int i = 1; i < argc; ++i) {
    auto arg = [&](const char* name) { return std::strcmp(argv[i], name) == 0 && i + 1 < argc; };
    if (arg("--scenarios")) scenarios = std::atoi(argv[++i]);
    else if (arg("--kills")) o.kills = std::atoi(argv[++i]);
    else if (arg("--files")) o.files_per_round = std::atoi(argv[++i]);
    else if (arg("--seed")) o.seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    else if (arg("--kind")) only = argv[++i];
    else if (arg("--keep")) o.keep_dir = argv[++i];
    else if (std::strcmp(argv[i], "--verbose") == 0) o.verbose = true;
    else if (std::strcmp(argv[i], "--odd-names") == 0) o.odd_names = true;
    else if (std::strcmp(argv[i], "--hostile") == 0) o.hostile_network = true;
  }
  std::vector<Kind> kinds;
  for (const Kind& k : HOSTILE_KINDS)
    if (!only || std::strcmp(only, k.name) == 0) kinds.push_back(k);
  if (kinds.empty()) {
    fmt::print(stderr, "unknown kind {}\n", only);
    return 2;
  }
  if (scenarios <= 0) scenarios = o.hostile_network ? 2 * static_cast<int>(kinds.size()) : 5;
  if (o.kills <= 0) o.kills = o.hostile_network ? 13 : 20;
  fmt::print("machine: {}\n", quorvik::bench::machine_load());
  CrashStats total;
  total.settled = total.integrity_ok = true;
  for (int n = 0; n < scenarios; ++n, ++o.seed) {
    const Kind& kind = kinds[static_cast<size_t>(n) % kinds.size()];
    o.hostile = kind.kind;
    const CrashStats s = run_crash_scenario(o);
    if (o.hostile_network)
      print_hostile(fmt::format("hostile seed {} ({})", o.seed, kind.name), s);
    else
      fmt::print("seed {:>10}: runs {:>4}  files {:>5}  lost {:>3}  duplicated {:>3}  sent three times {:>3}  "
                 "falsely \"reply lost\" {:>3}  stuck {:>3}  | once {:>5}  accounted {:>3}  true \"reply lost\" {:>3}  "
                 "cut short {:>3}  kills {:>4}  settled {}  integrity {}\n",
                 o.seed, s.runs, s.files, s.lost, s.duplicated, s.sent_three_times, s.falsely_reply_lost, s.stuck,
                 s.uploaded_once, s.accounted, s.reply_lost, s.cut_short, s.kills, s.settled ? "yes" : "NO",
                 s.integrity_ok ? "ok" : "FAILED");
    for (const auto& p : s.problems) fmt::print("    {}\n", p);
    for (const auto& line : s.notes) fmt::print("    {}\n", line);
    add(total, s);
  }
  if (o.hostile_network) {
    print_hostile("hostile total", total);
    return hostile_clean(total) ? 0 : 1;
  }
  fmt::print("total: runs {}  files {}  lost {}  duplicated {}  sent three times {}  falsely \"reply lost\" {}  stuck "
             "{}  | once {}  accounted {}  true \"reply lost\" {}  cut short {}  kills {}\n",
             total.runs, total.files, total.lost, total.duplicated, total.sent_three_times, total.falsely_reply_lost,
             total.stuck, total.uploaded_once, total.accounted, total.reply_lost, total.cut_short, total.kills);
  return total.settled && total.integrity_ok && total.lost == 0 && total.duplicated == 0 &&
                 total.sent_three_times == 0 && total.falsely_reply_lost == 0 && total.stuck == 0
             ? 0
             : 1;
}
