// Peak memory of input at the size limits it is allowed, and of hostile input: a file
// preview of 50 MiB, a service reply at its 16 MiB cap (one string of it included), and
// Tally imports (both exports, then the upload of their payload to a fake service) whose
// replies take hostile shapes at 128 MiB and near the 512 MiB cap. Each case runs in a
// process of its own, once a round, the rounds going through every case in turn; the
// table shows the median of its rounds' peak resident sizes, its growth over the median
// of the same path given a tiny input (the group's first case, measured in the same
// rounds), that growth over the input's size beside the goal, "OVER" where it is past the
// goal, and whether the input was read or refused with an error.
//
//   build/bench/bench_input_memory [folder for the test files, default: the temp folder]
//                                  [Tally reply MiB near the cap, default 480]
//                                  [hostile Tally reply MiB, default 128]
//                                  [rounds, default 3]

#include "api/api_client.h"
#include "commands/preview.h"
#include "shell/dispatcher.h"
#include "fakes/fake_service.h"
#include "fakes/fake_tally.h"
#include "tally/tally_connector.h"
#include "tally/tally_xml.h"

#include "bench_support.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <tuple>
#include <string>
#include <vector>

using namespace quorvik;

namespace {

constexpr double MiB = 1024.0 * 1024.0;

// What a case's body answers: the input was read, refused with a clear error, or the
// case failed.
enum class Outcome { Read = 0, Refused = 10, Failed = 3 };

// Runs `body` in a new process; its peak resident size in bytes and its seconds, or -1
// when it failed. The parent holds nothing large, so the child starts small.
double child_peak(const std::function<Outcome()>& body, double* seconds, Outcome* outcome) {
  auto start = bench::Clk::now();
  pid_t pid = ::fork();
  if (pid == 0) std::_Exit(static_cast<int>(body()));
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status)) return -1;
  *outcome = static_cast<Outcome>(WEXITSTATUS(status));
  if (*outcome != Outcome::Read && *outcome != Outcome::Refused) return -1;
  *seconds = bench::seconds_since(start);
  return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

Outcome read_if(bool ok) { return ok ? Outcome::Read : Outcome::Failed; }

// A server of the case's replies, started just before it and stopped after it: its
// process and address.
using Served = std::pair<pid_t, std::string>;

struct Case {
  std::string name;
  double input_bytes;
  std::function<Outcome(const std::string& url)> run;
  std::function<Served()> server{};
  double goal = 0;  // growth over input at most; 0: none (the baseline)
};

void stop(pid_t pid);

int rounds = 3;

// The cases of one group, the first being the group's baseline.
int report(const std::string& group, const std::vector<Case>& cases) {
  std::printf("\n%s (median of %d rounds)\n%-58s %9s %9s %10s %8s %6s\n", group.c_str(), rounds, "case", "input MiB",
              "peak MiB", "growth MiB", "x input", "goal");
  std::fflush(stdout);
  struct Measured {
    std::vector<double> peaks, seconds;
    Outcome outcome = Outcome::Failed;
  };
  std::vector<Measured> measured(cases.size());
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      double seconds = 0;
      Outcome outcome = Outcome::Failed;
      Served served{-1, {}};
      if (c.server) served = c.server();
      const double peak = child_peak([&] { return c.run(served.second); }, &seconds, &outcome);
      if (served.first > 0) stop(served.first);
      measured[i].peaks.push_back(peak);
      measured[i].seconds.push_back(seconds);
      if (peak >= 0) measured[i].outcome = outcome;
    }
  }
  const double baseline = bench::median(measured[0].peaks);
  int rc = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const double peak = bench::median(measured[i].peaks);
    if (peak < 0 || baseline < 0) {
      std::printf("%-58s failed\n", c.name.c_str());
      rc = 1;
      continue;
    }
    const double growth = peak - baseline;
    const double ratio = c.input_bytes > 0 ? growth / c.input_bytes : 0.0;
    char goal[16] = "";
    if (c.goal > 0) std::snprintf(goal, sizeof goal, "%.1f", c.goal);
    std::printf("%-58s %9.1f %9.1f %10.1f %8.2f %6s %-4s %-7s (%.2f s)\n", c.name.c_str(), c.input_bytes / MiB,
                peak / MiB, growth / MiB, ratio, goal, c.goal > 0 && ratio > c.goal ? "OVER" : "",
                measured[i].outcome == Outcome::Refused ? "refused" : "read", bench::median(measured[i].seconds));
  }
  return rc;
}

void write_file(const std::filesystem::path& path, char fill, uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  const std::string block(1 << 20, fill);
  for (uint64_t done = 0; done < size; done += block.size())
    out.write(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(block.size(), size - done)));
}

// A new database in `dir`, for one run of a case: every round starts from an empty one.
DatabasePtr fresh_database(const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return test::make_test_database(dir);
}

// get_file_preview of one file, as the command runs it, over a real database.
bool preview(const std::filesystem::path& dir, const std::filesystem::path& file, const std::string& ext) {
  Runtime rt(2, 2, 2);
  auto db = fresh_database(dir);
  bench::exec(db, "INSERT INTO profiles (id, display_name, quorvik_url, vault_key_ref, is_active, is_default) "
                  "VALUES ('p1', 'Bench', 'http://127.0.0.1:1', 'ref', 1, 1);"
                  "INSERT INTO entities (id, profile_id, quorvik_entity_id, entity_name) VALUES ('e1', 'p1', 'q', 'E');"
                  "INSERT INTO folder_configs (id, profile_id, entity_id, folder_path, display_name) VALUES "
                  "('f1', 'p1', 'e1', '" + dir.string() + "', 'Bench');"
                  "INSERT INTO sync_history (id, folder_config_id, profile_id, entity_id, file_path, file_name, "
                  "file_hash, file_size_bytes, file_extension) VALUES ('h1', 'f1', 'p1', 'e1', '" +
                  file.string() + "', 'f', 'x', 1, '" + ext + "');");
  auto state = std::make_shared<AppState>(AppState{db, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                   ProfileRepository(db), FolderRepository(db), HistoryRepository(db),
                                                   SettingsRepository(db), VendorAverageRepository(db), dir});
  // Through to the bridge's reply, as the page gets it.
  return bridge_reply(bench::wait(rt, get_file_preview(state, rt.blocking_pool(), "h1"))).starts_with(R"({"ok":true)");
}

// A health check and an entity list, as test_connection makes them; read when both
// answered (a refusal is an answer).
Outcome connection_test(const std::string& base_url) {
  Runtime rt(2, 2, 2);
  auto client = HttpApiClient::create(rt.network_pool());
  if (!client) return Outcome::Failed;
  auto health = bench::wait(rt, (*client)->health_check(base_url, "Bearer bench"));
  auto entities = bench::wait(rt, (*client)->list_entities(base_url, "Bearer bench"));
  const bool health_answered = health || health.error().text().find("error decoding") != std::string::npos;
  return read_if(health_answered && (entities || entities.error().text().find("error decoding") != std::string::npos));
}

// A Tally import as the command runs it, over a real database with a connected profile:
// both exports from the gateway, then the upload of their payload to the service.
// `urls` holds the gateway's address and the service's, a blank between them. Refused:
// a reply the reader refuses, or a payload past the upload's limit.
Outcome tally_import(const std::filesystem::path& dir, const std::string& urls) {
  const std::string gateway = urls.substr(0, urls.find(' ')), service = urls.substr(urls.find(' ') + 1);
  Runtime rt(2, 2, 2);
  auto db = fresh_database(dir);
  bench::exec(db, "INSERT INTO profiles (id, display_name, quorvik_url, vault_key_ref, is_active, is_default) "
                  "VALUES ('p1', 'Bench', '" + service + "', 'ref-p1', 1, 1);");
  auto auth = std::make_shared<SecureDbAuthProvider>(db);
  if (!bench::wait(rt, auth->store_credentials("ref-p1", "qk_bench"))) return Outcome::Failed;
  TallyImportRequest request{std::nullopt, "e1", "Bench Co", "2024-04-01", "2025-03-31", gateway};
  TallyImportLimits limits;
  limits.gateway = limits.upload = std::chrono::minutes(5);
  auto imported = bench::wait(rt, run_tally_import(ProfileRepository(db), auth, rt.network_pool(), request, limits));
  if (imported) return Outcome::Read;
  const std::string& error = imported.error().message;
  if (error.starts_with("Tally export too large to upload") ||
      error.starts_with("Tally fetch failed: Tally responded but the response could not be parsed"))
    return Outcome::Refused;
  std::fprintf(stderr, "%s\n", error.c_str());
  return Outcome::Failed;
}

// Replies of about `bytes`, in the gateway's own shape.
std::string ledger_reply(size_t bytes, const std::string& filler = {}) {
  std::string out = "<ENVELOPE><BODY><DATA><COLLECTION>\n";
  for (long i = 0; out.size() < bytes; ++i) {
    out += "<LEDGER NAME=\"Customer " + std::to_string(i) + " Pvt Ltd\" RESERVEDNAME=\"\">\n"
           " <PARENT>Sundry Debtors</PARENT>\n <OPENINGBALANCE>-1250.00</OPENINGBALANCE>\n"
           " <GSTIN>27AAACB1234C1Z5</GSTIN>\n <LANGUAGENAME.LIST><NAME.LIST TYPE=\"String\"><NAME>Customer " +
           std::to_string(i) + " Pvt Ltd</NAME></NAME.LIST></LANGUAGENAME.LIST>\n" + filler + "</LEDGER>\n";
  }
  return out + "</COLLECTION></DATA></BODY></ENVELOPE>\n";
}
std::string voucher_reply(size_t bytes, const std::string& narration_extra = {}) {
  std::string out = "<ENVELOPE><BODY><DATA><COLLECTION>\n";
  for (long i = 0; out.size() < bytes; ++i) {
    out += "<VOUCHER VCHTYPE=\"Sales\" ACTION=\"Create\"><DATE>20240401</DATE><VOUCHERNUMBER>S-" +
           std::to_string(i) + "</VOUCHERNUMBER><NARRATION>Goods sold " + narration_extra +
           "</NARRATION>\n";
    for (const char* ledger : {"Customer Pvt Ltd", "Sales 18%", "Output CGST 9%", "Output SGST 9%"})
      out += " <ALLLEDGERENTRIES.LIST><LEDGERNAME>" + std::string(ledger) +
             "</LEDGERNAME><ISDEEMEDPOSITIVE>No</ISDEEMEDPOSITIVE><AMOUNT>-11800.00</AMOUNT>"
             "<BANKALLOCATIONS.LIST>      </BANKALLOCATIONS.LIST></ALLLEDGERENTRIES.LIST>\n";
    out += "</VOUCHER>\n";
  }
  return out + "</COLLECTION></DATA></BODY></ENVELOPE>\n";
}

// A Tally gateway and the service its import uploads to.
struct TallyAndService {
  test::FakeTally tally;
  test::FakeService service;
};

// Serves `setup`'s replies from a process of its own until killed; its address.
template <class Server>
Served serve(const std::function<void(Server&)>& setup) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, {}};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Server server;
    setup(server);
    std::string url;
    if constexpr (std::is_same_v<Server, TallyAndService>) url = server.tally.url() + " " + server.service.base_url();
    else url = server.base_url();
    url += "\n";
    (void)::write(fds[1], url.data(), url.size());
    ::close(fds[1]);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  std::string url;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') url += c;
  ::close(fds[0]);
  return {pid, url};
}

void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path folder = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
  const size_t tally_bytes = static_cast<size_t>(argc > 2 ? std::atol(argv[2]) : 480) << 20;
  const size_t hostile_bytes = static_cast<size_t>(argc > 3 ? std::atol(argv[3]) : 128) << 20;
  if (argc > 4) rounds = std::max(1, std::atoi(argv[4]));
  folder /= "quorvik-input-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(folder);
  std::printf("%s\n", bench::machine_load().c_str());
  int rc = 0;

  // File previews.
  {
    const auto small = folder / "small.csv", commas = folder / "commas.csv", lines = folder / "lines.csv",
               image = folder / "image.png";
    write_file(small, ',', 1024);
    write_file(commas, ',', MAX_PREVIEW_BYTES);
    write_file(lines, '\n', MAX_PREVIEW_BYTES);
    write_file(image, 'x', MAX_PREVIEW_BYTES);
    int n = 0;
    auto at = [&](const std::filesystem::path& file, const std::string& ext) {
      auto dir = folder / ("db" + std::to_string(++n));
      return [dir, file, ext](const std::string&) { return read_if(preview(dir, file, ext)); };
    };
    const double size = static_cast<double>(MAX_PREVIEW_BYTES);
    rc |= report("get_file_preview to the bridge's reply (x input: growth over the file)",
                 {{"CSV of 1 KiB (baseline)", 1024, at(small, "csv")},
                  {"CSV, one line of 50 MiB of commas", size, at(commas, "csv"), {}, 2},
                  {"CSV, 50 MiB of line feeds", size, at(lines, "csv"), {}, 2},
                  {"PNG of 50 MiB (its answer is 4/3 of it)", size, at(image, "png"), {}, 2}});
  }

  // Service replies at the cap. Every reply is built in the server's own process.
  {
    using Body = std::function<std::string()>;
    const Body zeros = [] {
      std::string s = "[0";
      while (s.size() + 2 < MAX_SERVICE_REPLY_BYTES) s += ",0";
      return s + "]";
    };
    const std::string health = R"({"status":"ok","tenant_id":"t","tenant_name":"n"})";
    // A record of about the cap whose key "extra" holds [0,0,...].
    const Body padded = [=] {
      std::string extra = zeros().substr(0, MAX_SERVICE_REPLY_BYTES - health.size() - 20);
      if (extra.back() == ',') extra.back() = ' ';
      return R"({"status":"ok","tenant_id":"t","tenant_name":"n","extra":)" + extra + "]}";
    };
    // One string of 16 MiB, the record's own tenant name.
    const Body one_string = [] {
      return R"({"status":"ok","tenant_id":"t","tenant_name":")" + std::string(MAX_SERVICE_REPLY_BYTES - 64, 'n') +
             R"("})";
    };
    auto server_with = [](Body health_body, Body entities_body) {
      return [=] {
        return serve<test::FakeService>([=](test::FakeService& svc) {
          svc.set_reply("GET", "/health", {200, health_body()});
          svc.set_reply("GET", "/api/v1/entities", {200, entities_body()});
        });
      };
    };
    const double cap = static_cast<double>(MAX_SERVICE_REPLY_BYTES);
    rc |= report("health check and entity list at the 16 MiB cap (x input: growth over the reply)",
                 {{"a small health reply and an empty list (baseline)", 0, connection_test,
                   server_with([=] { return health; }, [] { return std::string("[]"); })},
                  {"[0,0,...] for both", cap, connection_test, server_with(zeros, zeros), 4},
                  {"records with 16 MiB under a key they do not name", cap, connection_test,
                   server_with(padded, [=] { return "[" + padded() + "]"; }), 4},
                  {"a JSON string of 16 MiB (the tenant name)", cap, connection_test,
                   server_with(one_string, [] { return std::string("[]"); }), 3}});
  }

  // Tally imports.
  {
    using Body = std::function<std::string()>;
    int n = 0;
    // One case's import over a database of its own.
    auto import_at = [&] {
      auto dir = folder / ("tally" + std::to_string(++n));
      return [dir](const std::string& urls) { return tally_import(dir, urls); };
    };
    auto gateway = [](Body ledgers, Body vouchers) {
      return [=] {
        return serve<TallyAndService>([=](TallyAndService& s) {
          s.tally.set_reply(test::TallyRequest::Ledgers, {200, ledgers(), "text/xml"});
          s.tally.set_reply(test::TallyRequest::Vouchers, {200, vouchers(), "text/xml"});
          s.service.set_reply("POST", std::string(MIGRATION_UPLOAD_PATH), {201, R"({"id":"job-1"})"});
        });
      };
    };
    const Body small_ledgers = [] { return ledger_reply(1024); };
    const Body small_vouchers = [] { return voucher_reply(1024); };
    const Body attributes = [] {
      std::string attrs = "<ENVELOPE><LEDGER NAME=\"A\"";
      for (long i = 0; attrs.size() < (64u << 20); ++i) attrs += " A" + std::to_string(i) + "=\"x\"";
      return attrs + "><PARENT>P</PARENT></LEDGER></ENVELOPE>";
    };
    // Vouchers of at most `bytes` (the table's input is never less than the reply) whose
    // narrations are `text_bytes` each of `fill`; with `text_bytes` 0, one voucher whose
    // narration takes the rest of the reply.
    auto narrations = [](size_t bytes, size_t text_bytes, std::string_view fill) {
      return [=] {
        const std::string head = "<ENVELOPE><BODY><DATA><COLLECTION>\n", tail = "</COLLECTION></DATA></BODY></ENVELOPE>\n";
        auto voucher = [](size_t i, const std::string& text) {
          return "<VOUCHER VCHTYPE=\"Sales\"><DATE>20240401</DATE><VOUCHERNUMBER>S-" + std::to_string(i) +
                 "</VOUCHERNUMBER><NARRATION>" + text + "</NARRATION></VOUCHER>\n";
        };
        const size_t length = text_bytes ? text_bytes : bytes - head.size() - tail.size() - voucher(0, "").size();
        std::string text;
        while (text.size() < length) text.append(fill.substr(0, length - text.size()));
        std::string out = head;
        out.reserve(bytes);
        for (size_t i = 0;; ++i) {
          std::string next = voucher(i, text);
          if (out.size() + next.size() + tail.size() > bytes) break;
          out += next;
        }
        return out + tail;
      };
    };
    // `count` ledgers whose names of `fill` bytes fill a reply of at most `bytes`.
    auto ledger_names = [](size_t bytes, size_t count, char fill) {
      return [=] {
        const std::string head = "<ENVELOPE><BODY><DATA><COLLECTION>\n", tail = "</COLLECTION></DATA></BODY></ENVELOPE>\n";
        const std::string open = "<LEDGER><NAME>", close = "</NAME><PARENT>Sundry Debtors</PARENT></LEDGER>\n";
        const std::string name((bytes - head.size() - tail.size()) / count - open.size() - close.size(), fill);
        std::string out = head;
        out.reserve(bytes);
        for (size_t i = 0; i < count; ++i) out += open + name + close;
        return out + tail;
      };
    };
    const std::string controls = "\x01\x02\x03\x04\x05\x06\x07\x08\x0B\x0C\x0E\x0F\x10\x1F";
    const std::string invalid = "\xFF\xFE\xC0\x80\xED\xA0\x80";
    // Entry lists nested inside one another inside one voucher, `bytes` in all.
    auto nested = [](size_t bytes) {
      return [=] {
        const std::string open = "<ALLLEDGERENTRIES.LIST>\n", close = "</ALLLEDGERENTRIES.LIST>\n";
        const std::string head = "<ENVELOPE><VOUCHER VCHTYPE=\"Sales\"><DATE>20240401</DATE>\n",
                          tail = "</VOUCHER></ENVELOPE>\n";
        const size_t depth = (bytes - head.size() - tail.size()) / (open.size() + close.size());
        std::string out;
        out.reserve(bytes);
        out += head;
        for (size_t i = 0; i < depth; ++i) out += open;
        for (size_t i = 0; i < depth; ++i) out += close;
        return out + tail;
      };
    };
    const double h = static_cast<double>(hostile_bytes), t = static_cast<double>(tally_bytes);
    const size_t bound = tally_xml::MAX_TEXT_BYTES;
    std::vector<Case> cases = {{"replies of 1 KiB (baseline)", 0, import_at(), gateway(small_ledgers, small_vouchers)}};
    // The shapes, each at the hostile size and near the cap. Texts at the bound hold what
    // grows most once written: U+FFFD is three bytes, a control character six in JSON.
    for (const auto& [bytes, size, prefix] : {std::tuple{hostile_bytes, h, ""}, std::tuple{tally_bytes, t, "near the cap: "}}) {
      const std::string at = prefix;
      cases.push_back({at + "realistic vouchers, ledgers half their size", size, import_at(),
                       gateway([=] { return ledger_reply(bytes / 2); }, [=] { return voucher_reply(bytes); }), 2});
      cases.push_back({at + "the same with invalid UTF-8 in every record", size, import_at(),
                       gateway([=] { return ledger_reply(bytes / 2, "<MAILINGNAME>\xFF\xFE M/s \xFF</MAILINGNAME>\n"); },
                               [=] { return voucher_reply(bytes, "\xFF\xFF\xFF\xFF"); }),
                       2});
      cases.push_back({at + "4,000 ledger names of 0xFF bytes", size, import_at(),
                       gateway(ledger_names(bytes, 4000, '\xFF'), small_vouchers), 2});
      cases.push_back({at + "narrations of 1 MiB of control bytes", size, import_at(),
                       gateway(small_ledgers, narrations(bytes, bound, controls)), 2});
      cases.push_back({at + "narrations of 1 MiB of 0xFF bytes", size, import_at(),
                       gateway(small_ledgers, narrations(bytes, bound, "\xFF")), 2});
      cases.push_back({at + "narrations of 1 MiB of invalid UTF-8", size, import_at(),
                       gateway(small_ledgers, narrations(bytes, bound, invalid)), 2});
      cases.push_back({at + "narrations of 1 MiB of '\"'", size, import_at(),
                       gateway(small_ledgers, narrations(bytes, bound, "\"")), 2});
    }
    cases.push_back({"one narration of control bytes, the whole reply", h, import_at(),
                     gateway(small_ledgers, narrations(hostile_bytes, 0, controls)), 2});
    cases.push_back({fmt::format("{:.1f} M nested elements", static_cast<double>(hostile_bytes) / 49 / 1e6), h,
                     import_at(), gateway(small_ledgers, nested(hostile_bytes)), 2});
    cases.push_back({"64 MiB of one tag's attributes", 64 * MiB, import_at(), gateway(attributes, small_vouchers), 2});
    rc |= report("Tally import: both exports and the upload (x input: growth over the largest reply)", cases);
  }

  std::filesystem::remove_all(folder);
  return rc;
}
