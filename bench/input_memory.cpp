// Peak memory of input at the size limits it is allowed, and of hostile input: a file
// preview of 50 MiB, a service reply at its 16 MiB cap (one string of it included), Tally
// replies of hostile shape at 128 MiB and once near the 512 MiB cap. Each case runs in a
// process of its own; the table shows its peak resident size, its growth over the same
// path given a tiny input (the baseline measured in this run), that growth over the
// input's size beside the goal, "OVER" where it is past the goal, and whether the input
// was read or refused with an error.
//
//   build/bench/bench_input_memory [folder for the test files, default: the temp folder]
//                                  [Tally reply MiB near the cap, default 480]
//                                  [hostile Tally reply MiB, default 128]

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

// The cases of one group, the first being the group's baseline.
int report(const std::string& group, const std::vector<Case>& cases) {
  std::printf("\n%s\n%-58s %9s %9s %10s %8s %6s\n", group.c_str(), "case", "input MiB", "peak MiB", "growth MiB",
              "x input", "goal");
  double baseline = -1;
  int rc = 0;
  for (const auto& c : cases) {
    double seconds = 0;
    Outcome outcome = Outcome::Failed;
    Served served{-1, {}};
    if (c.server) served = c.server();
    const double peak = child_peak([&] { return c.run(served.second); }, &seconds, &outcome);
    if (served.first > 0) stop(served.first);
    if (peak < 0) {
      std::printf("%-58s failed\n", c.name.c_str());
      rc = 1;
      continue;
    }
    if (baseline < 0) baseline = peak;
    const double growth = peak - baseline;
    const double ratio = c.input_bytes > 0 ? growth / c.input_bytes : 0.0;
    char goal[16] = "";
    if (c.goal > 0) std::snprintf(goal, sizeof goal, "%.1f", c.goal);
    std::printf("%-58s %9.1f %9.1f %10.1f %8.2f %6s %-4s %-7s (%.2f s)\n", c.name.c_str(), c.input_bytes / MiB,
                peak / MiB, growth / MiB, ratio, goal, c.goal > 0 && ratio > c.goal ? "OVER" : "",
                outcome == Outcome::Refused ? "refused" : "read", seconds);
  }
  return rc;
}

void write_file(const std::filesystem::path& path, char fill, uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  const std::string block(1 << 20, fill);
  for (uint64_t done = 0; done < size; done += block.size())
    out.write(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(block.size(), size - done)));
}

// get_file_preview of one file, as the command runs it, over a real database.
bool preview(const std::filesystem::path& dir, const std::filesystem::path& file, const std::string& ext) {
  Runtime rt(2, 2, 2);
  auto db = test::make_test_database(dir);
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

// The Tally export and its migration payload, as an import makes them.
Outcome tally_export(const std::string& gateway_url) {
  Runtime rt(2, 2, 2);
  auto client = build_tally_client(rt.network_pool(), gateway_url);
  client.timeout = std::chrono::minutes(5);
  auto exported = bench::wait(rt, fetch_tally_export(client, "Bench Co", "2024-04-01", "2025-03-31"));
  if (!exported) return exported.error().kind() == TallyError::Kind::BadResponse ? Outcome::Refused : Outcome::Failed;
  TallyImportRequest request{std::nullopt, "e1", "Bench Co", "2024-04-01", "2025-03-31", std::nullopt};
  return read_if(!build_migration_payload(request, *exported).empty());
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
    if constexpr (std::is_same_v<Server, test::FakeTally>) url = server.url();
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
      std::filesystem::create_directories(dir);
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

  // Tally replies.
  {
    using Body = std::function<std::string()>;
    auto gateway = [](Body ledgers, Body vouchers) {
      return [=] {
        return serve<test::FakeTally>([=](test::FakeTally& tally) {
          tally.set_reply(test::TallyRequest::Ledgers, {200, ledgers(), "text/xml"});
          tally.set_reply(test::TallyRequest::Vouchers, {200, vouchers(), "text/xml"});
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
    // Vouchers of `bytes` whose narrations are `text_bytes` each of `fill`; one voucher
    // when a narration takes the whole reply.
    auto narrations = [](size_t bytes, size_t text_bytes, std::string_view fill) {
      return [=] {
        std::string out = "<ENVELOPE><BODY><DATA><COLLECTION>\n";
        std::string text;
        while (text.size() < text_bytes) text.append(fill.substr(0, text_bytes - text.size()));
        for (long i = 0; out.size() < bytes; ++i)
          out += "<VOUCHER VCHTYPE=\"Sales\"><DATE>20240401</DATE><VOUCHERNUMBER>S-" + std::to_string(i) +
                 "</VOUCHERNUMBER><NARRATION>" + text + "</NARRATION></VOUCHER>\n";
        return out + "</COLLECTION></DATA></BODY></ENVELOPE>\n";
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
    rc |= report(
        "Tally export and migration payload (x input: growth over the largest reply)",
        {{"replies of 1 KiB (baseline)", 0, tally_export, gateway(small_ledgers, small_vouchers)},
         {"realistic vouchers, ledgers half their size", h, tally_export,
          gateway([=] { return ledger_reply(hostile_bytes / 2); }, [=] { return voucher_reply(hostile_bytes); }), 2},
         {"a narration of control bytes", h, tally_export,
          gateway(small_ledgers, narrations(hostile_bytes, hostile_bytes, controls)), 2},
         {"a narration of invalid UTF-8", h, tally_export,
          gateway(small_ledgers, narrations(hostile_bytes, hostile_bytes, invalid)), 2},
         {fmt::format("{:.1f} M nested elements", static_cast<double>(hostile_bytes) / 49 / 1e6), h, tally_export,
          gateway(small_ledgers, nested(hostile_bytes)), 2},
         {"64 MiB of one tag's attributes", 64 * MiB, tally_export, gateway(attributes, small_vouchers), 2},
         // Texts just within the bound: their final form is what it is (U+FFFD is three
         // bytes, a control character six in JSON), held as records and as the payload.
         {"narrations of control bytes, each at the text bound", h, tally_export,
          gateway(small_ledgers, narrations(hostile_bytes, bound, controls)), 2},
         {"narrations of invalid UTF-8, each at the text bound", h, tally_export,
          gateway(small_ledgers, narrations(hostile_bytes, bound, invalid)), 2},
         {"near the cap: a narration of control bytes", t, tally_export,
          gateway(small_ledgers, narrations(tally_bytes, tally_bytes, controls)), 2},
         {"near the cap: realistic vouchers, ledgers half their size", t, tally_export,
          gateway([=] { return ledger_reply(tally_bytes / 2); }, [=] { return voucher_reply(tally_bytes); }), 2},
         {"near the cap: the same with invalid UTF-8 in every record", t, tally_export,
          gateway([=] { return ledger_reply(tally_bytes / 2, "<MAILINGNAME>\xFF\xFE M/s \xFF</MAILINGNAME>\n"); },
                  [=] { return voucher_reply(tally_bytes, "\xFF\xFF\xFF\xFF"); }), 2}});
  }

  std::filesystem::remove_all(folder);
  return rc;
}
