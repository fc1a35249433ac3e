#pragma once
// Kills the real agent (the headless agent program) with SIGKILL at random moments while
// bursts of files flow into its watched folder, against the fake service on 127.0.0.1
// (each upload answered after a random wait, so kills fall while uploads are held), then
// lets it settle and counts what became of every file. Shared by the crash test (a few
// kills) and the long crash run in bench/.
//
// Rounds cycle through three moments: intake with the service up, an outage (the
// profile's address refuses connections, so files are parked), and the drain after the
// outage. Between rounds a file of a fixed name is rewritten once its content was seen.
// Every unique content must end received whole by the fake exactly once (or twice, its row
// flagged as a possible duplicate), or accounted
// for by an 'error' row whose message is true: a row saying the upload's reply was lost
// while the fake never received that file whole (nor began to, before a kill cut its
// body off) is a false "reply lost". No row may stay
// 'pending' without a queue item or a stored result; the database must pass its
// integrity check. A document unpacked from an archive is counted per version of its
// archive: the archive saved anew is the user's re-add, which may send it once more.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvik::test {

// What the hostile way to the service does besides its resets and restarts, and what the
// files are.
enum class Hostile {
  Resets,        // the outage round's address refuses connections
  ResetOutage,   // in the outage round every connection, health included, is reset once its
                 // whole request was read, until the service comes back at some moment
  UploadResets,  // in the outage round health answers, while each upload reaches the service
                 // whole and is reset before its reply
  Archives,      // the files come as ZIP archives of invoices, with extra folder passes over
                 // the unchanged archives, and one archive saved anew once
};

struct CrashOptions {
  std::filesystem::path agent;  // the headless agent program
  int kills = 4;
  int files_per_round = 64;  // one burst, dropped at once
  unsigned seed = 1;
  double clock_speed = 100;                      // the agent's waits, shortened
  std::chrono::milliseconds max_kill_delay{4000};  // a kill comes at a random moment up to this
  // While kills come, each upload is answered after a random wait in this range.
  std::chrono::milliseconds min_reply_delay{200};
  std::chrono::milliseconds max_reply_delay{3000};
  std::chrono::seconds settle_limit{90};
  bool verbose = false;
  // Every fourth name not UTF-8. Off by default: such names are not yet admitted by the
  // folder scan or the watcher at all, so they would count as lost.
  bool odd_names = false;
  // A hostile way to the service: the agent reaches it through a relay that resets some
  // connections 1 KiB into their request (and acknowledges no more than it read) and,
  // once a round, restarts (every connection reset at once, new ones refused for a
  // moment); the files are small invoices (20-200 KB).
  bool hostile_network = false;
  Hostile hostile = Hostile::Resets;
  // When set, a scenario that ends with a problem leaves a copy of its folder (database,
  // agent logs, inbox) in <keep_dir>/seed-<seed>, to look at.
  std::filesystem::path keep_dir;
};

struct CrashStats {
  int runs = 0;  // starts of the agent, the settling one included
  int kills = 0;
  int files = 0;  // unique contents dropped
  int uploaded_once = 0;
  int accounted = 0;  // not uploaded, but an 'error' row says why
  int lost = 0;
  int duplicated = 0;  // received whole twice, not flagged
  int sent_three_times = 0;  // received whole three times or more through the agent's own sends
                             // (the re-add of an archive saved anew not counted)
  int second_drafts = 0;     // copies of an archive entry beyond what its first row and the
                             // re-add may send: a pass over its unchanged archive sent it again
  int reply_lost_rows = 0;   // rows ending "reply lost", whatever the service received
  int flagged_rows = 0;      // rows flagged as a possible duplicate
  int passes = 0;            // extra folder passes asked of the agent
  int readds = 0;            // entries of the archive saved anew that it took again (rows of its new version)
  int drops = 0;             // connections the relay reset after their whole request
  int falsely_reply_lost = 0;  // 'error' "reply lost", but the fake never received it whole
  int reply_lost = 0;          // true "reply lost" rows: the fake received the file, or its body until a kill
  int cut_short = 0;           // upload bodies that broke off at the fake (kills mid-send)
  int stuck = 0;  // 'pending' rows with no queue item and no result
  int sent_twice_flagged = 0;    // received whole twice, the row flagged as a possible duplicate
  int never_received = 0;        // never received whole, and no row gives a true reason (lost and falsely "reply lost")
  int relay_resets = 0;          // connections the relay reset part-way
  int restarts = 0;              // restarts of the way to the service
  bool settled = false;
  bool integrity_ok = false;
  std::vector<std::string> problems;  // one line per lost, duplicated, falsely "reply lost", second draft or stuck file
  std::vector<std::string> notes;     // one line per accounted file: its row's message
};

CrashStats run_crash_scenario(const CrashOptions& options);

}  // namespace quorvik::test
