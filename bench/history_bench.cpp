// History at scale: fills a real encrypted database with N history rows (default
// 100,000; run it with 1000000 too) over two profiles and two folders: settled rows
// (posted, rejected, failed, waiting for review with their extraction) and, one in
// 10,000, rows still in flight (parked, waiting for a bank account, sent with the reply
// lost, cut short before sending). Then it measures
//  - the agent itself (this program run as the agent, the real start-up on the file):
//    the time from its start to "initialized successfully", its idle anonymous memory
//    after start and after pages and exports, the first page right after a write, and
//    the CSV export through the bridge's reply path (rows/s, peak memory against the
//    text), beside the same figures of an empty database;
//  - every page call of the review queue and of the history (each filter, first and
//    last page) through the repository, with the query plan of its count and its list;
//  - the lookups the pipeline and the commands make by fingerprint and by id, and the
//    start-up recovery's statements, with plans;
//  - the CSV export in process, with the longest wait of a statement for the database
//    lock while it runs;
// and, as references of the same run, the `sqlite3` shell running each page's count and
// list on a plain (unencrypted) copy of the file (a bench without the shell says so and
// prints the pages alone), the engine stepping the export's statement on a connection
// keyed with the raw key (no key derivation), the recovery's statements
// reading the whole table, the reply built the former way, and the pages without the
// page indexes. Every figure with a goal prints it beside it.
//
//   bench_history_bench [rows] [scatter]   (scatter: rows inserted out of time order)
//   bench_history_bench --fill DIR ROWS    (the history alone, for bench/window_export.py)

#include "bench_support.h"
#include "db/database.h"
#include "db/history_repository.h"
#include "db/schema.h"
#include "shell/dispatcher.h"
#include "platform/runtime.h"
#include "shell/startup.h"
#include "pipeline/sync_engine.h"
#include "util/encoding.h"
#include "util/log.h"
#include "util/time.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>
#include <optional>
#include <string>
#include <vector>

using namespace quorvik;
using Steady = std::chrono::steady_clock;

namespace {

double ms_since(Steady::time_point t0) { return std::chrono::duration<double, std::milli>(Steady::now() - t0).count(); }

const std::string BENCH_KEY = derive_db_key_from("bench-host", "bench-user");

// The CPU time this process has used, in ms: a figure the other programs' load leaves
// alone, where the time on the clock stretches with it.
double cpu_ms() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_usec) / 1000; };
  return ms(use.ru_utime) + ms(use.ru_stime);
}

// A line of /proc/self/status in MiB (VmRSS, VmHWM, RssAnon).
double status_mib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + std::strlen(key), nullptr) / 1024.0;
  }
  return 0;
}
// Starts a new peak: VmHWM drops to the current resident set.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return fmt::format("{} {} {} (1/5/15 min) on {} cores", a, b, c, std::thread::hardware_concurrency());
}

std::string plan_of(Connection& c, const std::string& sql, const std::vector<std::string>& params) {
  auto st = c.prepare("EXPLAIN QUERY PLAN " + sql);
  if (!st) return "    (prepare failed: " + st.error().message + ")\n";
  for (size_t i = 0; i < params.size(); ++i) st->bind(static_cast<int>(i + 1), params[i]);
  std::string out;
  while (st->step().value_or(false)) out += "    " + st->text(3).value_or("?") + "\n";
  return out;
}

// ---- the history ----

// One row in 10,000 is still in flight, of one of four kinds; the rest are settled.
enum class InFlight { None, Parked, WaitingForBank, ReplyLost, CutShort };
InFlight in_flight_kind(int i) {
  if (i % 10000 != 5000) return InFlight::None;
  switch ((i / 10000) % 4) {
    case 0: return InFlight::Parked;
    case 1: return InFlight::WaitingForBank;
    case 2: return InFlight::ReplyLost;
    default: return InFlight::CutShort;
  }
}

const char* status_for(int i) {
  if (in_flight_kind(i) != InFlight::None) return "pending";
  switch (i % 20) {
    case 0: return "rejected";
    case 1: case 2: case 3: return "error";
    default: return i % 2 ? "pending" : "auto_posted";  // 'pending' here waits for review
  }
}

std::string hash_of(int i) { return sha256_hex(std::to_string(i)); }

// Row i: profile p1 for two rows in three, detected 37 s after row i-1. Settled rows have
// their upload and its result recorded (a posted row its posting too); the rows in
// flight have what their kind leaves, and the parked ones their queue item.
void fill(const DatabasePtr& db, int rows, bool scatter) {
  auto lock = db->try_lock();
  auto r = (*lock)->transaction([&]() -> Result<void> {
    auto st = (*lock)->prepare(
        "INSERT INTO sync_history (id, folder_config_id, profile_id, entity_id, file_path, file_name, file_hash, "
        "file_size_bytes, file_extension, classified_as, classification_confidence, classification_source, status, "
        "detected_at, created_at, vendor_name, amount, overall_confidence, error_message, uploaded_at, "
        "extraction_completed_at, posted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
        "?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21)");
    if (!st) return st.error();
    auto parked = (*lock)->prepare(
        "INSERT INTO offline_queue (id, folder_config_id, profile_id, file_path, file_hash, file_name, "
        "file_size_bytes, file_extension, queued_at, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1000, 'pdf', ?7, ?7)");
    if (!parked) return parked.error();
    const auto t0 = std::chrono::sys_days{std::chrono::year{2025} / 1 / 1};
    for (int n = 0; n < rows; ++n) {
      // In time order, as the agent writes them; `scatter` inserts them out of order,
      // so that every row of a page or of the export sits on another table page.
      const int i = scatter ? static_cast<int>((static_cast<int64_t>(n) * 7919) % rows) : n;
      const bool p1 = i % 3 != 0;
      const InFlight kind = in_flight_kind(i);
      const std::string detected = format_rfc3339(t0 + std::chrono::seconds(int64_t{i} * 37));
      const std::string done = format_rfc3339(t0 + std::chrono::seconds(int64_t{i} * 37 + 5));
      const std::string path = fmt::format("/data/inv/invoice-{:07}.pdf", i);
      const std::string name = fmt::format("invoice-{:07}.pdf", i);
      st->reset();
      st->bind(1, fmt::format("h{:07}", i)).bind(2, p1 ? "f1" : "f2").bind(3, p1 ? "p1" : "p2");
      st->bind(4, p1 ? "e1" : "e2").bind(5, path);
      st->bind(6, name).bind(7, hash_of(i)).bind(8, 1000 + i).bind(9, "pdf");
      st->bind(10, "ap_invoice").bind(11, 0.9).bind(12, "local_heuristic").bind(13, status_for(i));
      st->bind(14, detected);
      if (kind == InFlight::None) {
        st->bind(15, fmt::format("Vendor {}, Ltd", i % 997)).bind(16, (i % 10000) * 1.25).bind(17, 0.87);
        if (i % 20 >= 1 && i % 20 <= 3) st->bind(18, "Validation failed: missing GSTIN");
        st->bind(19, done).bind(20, done);
        if (std::string_view(status_for(i)) == "auto_posted") st->bind(21, done);
      } else {
        if (kind == InFlight::WaitingForBank) st->bind(18, NO_BANK_ACCOUNT_MESSAGE);
        if (kind == InFlight::ReplyLost) st->bind(19, done);
      }
      if (auto x = st->execute(); !x) return x.error();
      if (kind == InFlight::Parked) {
        parked->reset();
        parked->bind(1, fmt::format("q{:07}", i)).bind(2, p1 ? "f1" : "f2").bind(3, p1 ? "p1" : "p2");
        parked->bind(4, path).bind(5, hash_of(i)).bind(6, name).bind(7, detected);
        if (auto x = parked->execute(); !x) return x.error();
      }
    }
    return ok_result();
  });
  if (!r) {
    fmt::print(stderr, "fill: {}\n", r.error().full_text());
    std::exit(1);
  }
}

// Profiles, entities and folders the rows refer to. The default profile has no key
// stored and an address nothing answers at, so the agent's polling reaches no one.
void seed(const DatabasePtr& db) {
  auto lock = db->try_lock();
  if (auto r = init_schema(**lock); !r) {
    fmt::print(stderr, "schema: {}\n", r.error().full_text());
    std::exit(1);
  }
  if (auto r = (*lock)->execute_batch(
          "INSERT INTO profiles (id, display_name, quorvik_url, vault_key_ref, is_default) VALUES "
          "('p1', 'Bench', 'http://127.0.0.1:9', 'ref-1', 1), ('p2', 'Two', 'http://127.0.0.1:9', 'ref-2', 0);"
          "INSERT INTO entities (id, profile_id, quorvik_entity_id, entity_name) VALUES ('e1', 'p1', 'E', 'B'), "
          "('e2', 'p2', 'E', 'C');"
          "INSERT INTO folder_configs (id, profile_id, entity_id, folder_path, display_name) VALUES "
          "('f1', 'p1', 'e1', '/data/inv', 'Invoices'), ('f2', 'p2', 'e2', '/data/two', 'Two');");
      !r) {
    fmt::print(stderr, "seed: {}\n", r.error().full_text());
    std::exit(1);
  }
}

// A write of the history as a file's ending makes it: one row moves to another status
// (rejected and failed in turn), so every total that counts it changes.
constexpr const char* TOGGLE_ONE_ROW =
    "UPDATE sync_history SET status = CASE status WHEN 'rejected' THEN 'error' ELSE 'rejected' END WHERE id = "
    "'h0000000';";

// ---- this program as the agent ----

// The length of the JSON string value that `reply` ({"ok":true,"value":"…"}) carries.
size_t value_length(const std::string& reply) {
  const size_t start = reply.find(":\"", 5);
  if (start == std::string::npos) return 0;
  size_t n = 0;
  for (size_t i = start + 2; i + 2 < reply.size(); ++i, ++n) {
    if (reply[i] != '\\') continue;
    i += reply[i + 1] == 'u' ? 5 : 1;
  }
  return n;
}

// The real start-up on the data folder, then one request a line on stdin, each answered
// with one line on stdout beginning "@ " (the log lines go there too):
//   rss                       its anonymous memory (MiB)
//   call NAME ARGS            the command through the dispatcher and the bridge's reply:
//                             the reply's bytes, its time (ms), the peak memory above the
//                             start of the call (MiB), the length of a text value, and the
//                             CPU time the agent used meanwhile (ms)
//   write                     one history row moved to another status, as a file's ending would
int run_agent(const std::filesystem::path& data) {
  if (!init_logging(choose_log_filter("info"))) return 1;
  Runtime runtime(4, 4);
  auto app = std::make_shared<AppHandle>();
  app->runtime = &runtime;
  struct NoPage final : EventEmitter {
    void emit_json(std::string_view, std::string) noexcept override {}
  };
  app->events = std::make_shared<NoPage>();
  SetupOptions options;
  options.app_data_dir = data;
  options.db_key = BENCH_KEY;
  auto state = setup(app, options);
  if (!state) {
    fmt::print(stderr, "{}\n", state.error().full_text());
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "rss") {
      fmt::print("@ {:.1f}\n", status_mib("RssAnon:"));
    } else if (line.rfind("call ", 0) == 0) {
      const size_t space = line.find(' ', 5);
      std::string name = line.substr(5, space - 5);
      Json args = space == std::string::npos ? Json::object() : *parse_json(line.substr(space + 1));
      const double before = status_mib("VmRSS:");
      reset_peak();
      const double cpu0 = cpu_ms();
      const auto t0 = Steady::now();
      std::string reply = bridge_reply(runtime.block_on(
          [](AppHandlePtr app, AppStatePtr state, std::string name, Json args) -> Task<std::optional<Result<OrderedJson>>> {
            co_return co_await dispatch_command(std::move(app), std::move(state), std::move(name), std::move(args));
          }(app, *state, name, std::move(args))).value());
      const double ms = ms_since(t0);
      const double cpu = cpu_ms() - cpu0;
      const double peak = status_mib("VmHWM:") - before;
      fmt::print("@ {} {:.3f} {:.2f} {} {:.3f}\n", reply.size(), ms, peak, value_length(reply), cpu);
    } else if (line == "write") {
      runtime.block_on([](DatabasePtr db) -> Task<void> {
        auto lock = co_await db->lock();
        (void)lock->execute_batch(TOGGLE_ONE_ROW);
      }((*state)->db));
      fmt::print("@ done\n");
    } else {
      break;
    }
    std::fflush(stdout);
  }
  runtime.block_on(stop_background_work(app, *state, std::chrono::seconds(5)));
  std::fflush(stdout);
  std::_Exit(0);
}

// The agent as a child process: its requests on a pipe, its answers read back.
class AgentProcess {
 public:
  // Starts it and waits for its start-up to end; `start_ms` is the time until then.
  explicit AgentProcess(const std::filesystem::path& data) {
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) std::exit(1);
    const auto t0 = Steady::now();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to[0], 0);
      dup2(from[1], 1);
      close(to[1]);
      close(from[0]);
      execl("/proc/self/exe", "bench_history_bench", "--agent", data.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to[0]);
    close(from[1]);
    in_ = fdopen(to[1], "w");
    out_ = fdopen(from[0], "r");
    for (std::string line; read_line(line);) {
      if (line.find("Quorvik Desktop initialized successfully") != std::string::npos) {
        start_ms = ms_since(t0);
        return;
      }
    }
    fmt::print(stderr, "the agent ended before its start-up did\n");
    std::exit(1);
  }
  ~AgentProcess() {
    std::fputs("quit\n", in_);
    std::fflush(in_);
    std::fclose(in_);
    for (std::string line; read_line(line);) {
    }
    std::fclose(out_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // One request; its answer's fields.
  std::vector<std::string> ask(const std::string& request) {
    std::fputs((request + "\n").c_str(), in_);
    std::fflush(in_);
    for (std::string line; read_line(line);) {
      if (line.rfind("@ ", 0) != 0) continue;
      std::vector<std::string> fields;
      for (size_t at = 2; at <= line.size();) {
        size_t end = std::min(line.find(' ', at), line.size());
        fields.push_back(line.substr(at, end - at));
        at = end + 1;
      }
      return fields;
    }
    fmt::print(stderr, "the agent ended during \"{}\"\n", request);
    std::exit(1);
  }
  double rss() { return std::stod(ask("rss").at(0)); }
  // Lets the agent go idle long enough to give its memory back.
  double idle_rss() {
    std::this_thread::sleep_for(2 * IDLE_RELEASE_DELAY + std::chrono::seconds(1));
    return rss();
  }

  double start_ms = 0;

 private:
  bool read_line(std::string& line) {
    line.clear();
    for (int c; (c = std::fgetc(out_)) != EOF;) {
      if (c == '\n') return true;
      line += static_cast<char>(c);
    }
    return !line.empty();
  }
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

struct Reply {
  double bytes, ms, peak_mib, text_bytes, cpu_ms;
};
Reply call(AgentProcess& agent, const std::string& command) {
  auto f = agent.ask("call " + command);
  return {std::stod(f.at(0)), std::stod(f.at(1)), std::stod(f.at(2)), std::stod(f.at(3)), std::stod(f.at(4))};
}

struct AgentFigures {
  double start_ms = 0;          // a start with the history in place (the second)
  double first_start_ms = 0;    // the first start after the fill (it settles what was in flight)
  double idle_after_start = 0;  // MiB
  double idle_after_use = 0;
  double page_after_write_ms = 0;
  double export_first_rows_s = 0, export_again_rows_s = 0, export_peak_ratio = 0;
  double export_first_rows_cpu_s = 0, export_again_rows_cpu_s = 0;  // rows per CPU second
};

constexpr int AGENT_ROUNDS = 3;
constexpr int STATEMENT_ROUNDS = 5;
constexpr int EXPORT_ROUNDS = 3;

// Each figure the median of its rounds; the first start after the fill is the first
// round's, as only it settles the rows in flight.
AgentFigures median_figures(const std::vector<AgentFigures>& rounds) {
  auto of = [&rounds](double AgentFigures::*field) {
    std::vector<double> v;
    for (const auto& r : rounds) v.push_back(r.*field);
    return bench::median(v);
  };
  AgentFigures m;
  m.start_ms = of(&AgentFigures::start_ms);
  m.first_start_ms = rounds.front().first_start_ms;
  m.idle_after_start = of(&AgentFigures::idle_after_start);
  m.idle_after_use = of(&AgentFigures::idle_after_use);
  m.page_after_write_ms = of(&AgentFigures::page_after_write_ms);
  m.export_first_rows_s = of(&AgentFigures::export_first_rows_s);
  m.export_again_rows_s = of(&AgentFigures::export_again_rows_s);
  m.export_peak_ratio = of(&AgentFigures::export_peak_ratio);
  m.export_first_rows_cpu_s = of(&AgentFigures::export_first_rows_cpu_s);
  m.export_again_rows_cpu_s = of(&AgentFigures::export_again_rows_cpu_s);
  return m;
}

AgentFigures measure_agent(const std::filesystem::path& data, int rows) {
  AgentFigures f;
  { AgentProcess first(data); f.first_start_ms = first.start_ms; }
  AgentProcess agent(data);
  f.start_ms = agent.start_ms;
  f.idle_after_start = agent.idle_rss();
  // A burst of pages: the queue and the history, first and last.
  for (const char* args : {"{}", R"({"page":2000})", R"({"status":"pending","page":1})"}) {
    (void)call(agent, std::string("get_queue ") + args);
    (void)call(agent, std::string("get_history ") + args);
  }
  agent.ask("write");
  f.page_after_write_ms = call(agent, "get_queue {}").ms;
  const Reply first = call(agent, "export_history_csv {}");
  const Reply again = call(agent, "export_history_csv {}");
  f.export_first_rows_s = rows / (first.ms / 1000);
  f.export_again_rows_s = rows / (again.ms / 1000);
  f.export_first_rows_cpu_s = rows / (first.cpu_ms / 1000);
  f.export_again_rows_cpu_s = rows / (again.cpu_ms / 1000);
  f.export_peak_ratio = std::max(first.peak_mib, again.peak_mib) / (again.text_bytes / 1048576.0);
  f.idle_after_use = agent.idle_rss();
  return f;
}

// ---- pages, lookups, the recovery ----

struct PageCase {
  std::string name;
  bool queue;
  std::optional<std::string> status;
  std::optional<std::string> profile;
};

// The count and list statements of a page, as the repository writes them.
std::pair<std::string, std::string> page_sql(const PageCase& c, uint32_t page, std::vector<std::string>& params) {
  std::vector<std::string> conds;
  params.clear();
  if (c.status) params.push_back(*c.status), conds.push_back(fmt::format("status = ?{}", params.size()));
  if (c.profile) params.push_back(*c.profile), conds.push_back(fmt::format("profile_id = ?{}", params.size()));
  std::string filter;
  for (size_t i = 0; i < conds.size(); ++i) filter += (i ? " AND " : "WHERE ") + conds[i];
  return {fmt::format("SELECT COUNT(*) FROM sync_history {}", filter),
          fmt::format("SELECT {} FROM sync_history {} ORDER BY detected_at DESC, rowid DESC LIMIT 50 OFFSET {}",
                      c.queue ? QUEUE_COLUMNS : HISTORY_COLUMNS, filter, (page - 1) * 50)};
}

// One page call through the repository: its time in ms, its item count and its total.
struct PageRun {
  double ms;
  size_t items;
  uint32_t total;
};
PageRun run_page(Runtime& rt, HistoryRepository& h, const PageCase& c, uint32_t page) {
  auto t0 = Steady::now();
  if (c.queue) {
    auto r = rt.block_on(h.list_queue_page({*c.status, c.profile, page, 50}));
    return {ms_since(t0), r ? r->items.size() : 0, r ? r->total : 0};
  }
  auto r = rt.block_on(h.list_history_page({c.status, c.profile, page, 50}));
  return {ms_since(t0), r ? r->items.size() : 0, r ? r->total : 0};
}

constexpr int PAGE_ROUNDS = 5;

// The median of a few runs: the figure of a warm cache, as a page reload sees it.
PageRun best_page(Runtime& rt, HistoryRepository& h, const PageCase& c, uint32_t page) {
  PageRun run = run_page(rt, h, c, page);
  std::vector<double> ms{run.ms};
  for (int i = 1; i < PAGE_ROUNDS; ++i) ms.push_back(run_page(rt, h, c, page).ms);
  run.ms = bench::median(ms);
  return run;
}

// The same page right after a write of the history: what a page costs while files are
// coming in.
PageRun changed_page(Runtime& rt, HistoryRepository& h, const DatabasePtr& db, const PageCase& c, uint32_t page) {
  {
    auto lock = db->try_lock();
    (void)(*lock)->execute_batch(TOGGLE_ONE_ROW);
  }
  return run_page(rt, h, c, page);
}

// Takes the database lock for one short statement every millisecond until `done`; gives
// the longest wait for the lock, in ms.
Task<double> probe_lock(DatabasePtr db, std::shared_ptr<std::atomic<bool>> done) {
  double longest = 0;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!done->load()) {
    auto t0 = Steady::now();
    {
      auto lock = co_await db->lock();
      longest = std::max(longest, ms_since(t0));
      auto st = lock->prepare("SELECT COUNT(*) FROM folder_configs");
      if (st) (void)st->step();
    }
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return longest;
}

// A connection to the same file keyed with the page key itself (raw key and salt), as
// the codec holds it once derived: what the engine costs without the key derivation.
std::unique_ptr<Connection> open_raw_keyed(const std::filesystem::path& file) {
  unsigned char salt[16] = {};
  std::ifstream(file, std::ios::binary).read(reinterpret_cast<char*>(salt), sizeof salt);
  // The passphrase is the text between the key pragma's double quotes.
  const std::string pragma = key_pragma(BENCH_KEY);
  const std::string pass = pragma.substr(pragma.find('"') + 1, pragma.rfind('"') - pragma.find('"') - 1);
  unsigned char key[32];
  PKCS5_PBKDF2_HMAC(pass.data(), static_cast<int>(pass.size()), salt, sizeof salt, 256000, EVP_sha512(), sizeof key,
                    key);
  sqlite3* raw = nullptr;
  sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  auto conn = std::make_unique<Connection>(raw);
  const auto hex = [](const unsigned char* p, size_t n) { return hex_lower(std::span<const unsigned char>(p, n)); };
  if (!conn->execute_batch(fmt::format("PRAGMA key = \"x'{}{}'\";", hex(key, 32), hex(salt, 16))) ||
      !conn->execute_batch("SELECT COUNT(*) FROM sqlite_master;")) {
    fmt::print(stderr, "the raw key does not open the file\n");
    std::exit(1);
  }
  return conn;
}

double time_statement(Connection& c, const std::string& sql, const std::vector<std::string>& params = {}) {
  const auto t0 = Steady::now();
  auto st = c.prepare(sql);
  if (!st) return -1;
  for (size_t i = 0; i < params.size(); ++i) st->bind(static_cast<int>(i + 1), params[i]);
  while (st->step().value_or(false)) {
  }
  return ms_since(t0);
}

// The `sqlite3` shell's own time (.timer) for a page's count and list on the plain copy
// `plain`, with the page's parameters bound as the repository binds them; the shell is a
// new process each time, its cache cold as a page's right after a write. -1 on failure.
double shell_ms(const std::filesystem::path& plain, const std::string& count_sql, const std::string& list_sql,
                const std::vector<std::string>& params) {
  const auto script = plain.parent_path() / "page.sql";
  {
    std::ofstream out(script);
    out << ".timer on\n.output /dev/null\n";
    for (size_t i = 0; i < params.size(); ++i) {
      std::string quoted;
      for (char ch : params[i]) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
      out << ".parameter set ?" << i + 1 << " '" << quoted << "'\n";
    }
    out << count_sql << ";\n" << list_sql << ";\n";
  }
  std::FILE* shell = ::popen(fmt::format("sqlite3 -batch '{}' < '{}'", plain.string(), script.string()).c_str(), "r");
  if (!shell) return -1;
  double total = 0;
  int timed = 0;
  char line[256];
  while (std::fgets(line, sizeof line, shell)) {
    double real = 0;
    if (std::sscanf(line, "Run Time: real %lf", &real) == 1) total += real * 1000, ++timed;
  }
  return ::pclose(shell) == 0 && timed == 2 ? total : -1;
}

// The start-up recovery's two reads as the repository writes them.
const std::string LOST_SQL =
    "SELECT file_name FROM sync_history WHERE status = 'pending' AND uploaded_at IS NOT NULL AND "
    "extraction_completed_at IS NULL";
const std::string INTERRUPTED_SQL =
    "SELECT id, folder_config_id, file_path, file_name, file_hash, file_extension, file_size_bytes, "
    "COALESCE(classified_as, ''), COALESCE(classification_confidence, 0), COALESCE(classification_source, '') FROM "
    "sync_history h WHERE status = 'pending' AND uploaded_at IS NULL AND extraction_completed_at IS NULL AND "
    "(error_message IS NULL OR error_message != ?1) AND NOT EXISTS (SELECT 1 FROM offline_queue q WHERE q.file_hash "
    "= h.file_hash) ORDER BY created_at ASC, rowid ASC";

std::string with_full_scan(std::string sql) {
  const std::string aliased = "sync_history h ";
  if (auto at = sql.find(aliased); at != std::string::npos) return sql.replace(at, aliased.size(), aliased + "NOT INDEXED ");
  return sql.replace(sql.find("sync_history"), 12, "sync_history NOT INDEXED");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--agent") return run_agent(argv[2]);
  // --fill DIR ROWS: the same history in DIR, keyed for this user on this computer as the
  // program keys its own file (the window export bench's data folder).
  if (argc == 4 && std::string_view(argv[1]) == "--fill") {
    spdlog::set_level(spdlog::level::warn);
    auto opened = open_database(std::filesystem::path(argv[2]) / DB_FILE_NAME, derive_db_key());
    if (!opened) return fmt::print(stderr, "open failed: {}\n", opened.error().full_text()), 1;
    seed(*opened);
    fill(*opened, std::atoi(argv[3]), false);
    return 0;
  }
  const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  const bool scatter = argc > 2 && std::string_view(argv[2]) == "scatter";
  if (rows <= 0 || rows % 7919 == 0) return fmt::print(stderr, "rows must be positive and not a multiple of 7919\n"), 1;
  spdlog::set_level(spdlog::level::warn);
  auto dir = std::filesystem::temp_directory_path() / fmt::format("quorvik-history-bench-{}", ::getpid());
  std::filesystem::create_directories(dir / "empty");
  std::filesystem::create_directories(dir / "full");
  // QUORVIK_BENCH_KEEP=1 keeps the databases for a look afterwards; else they go when the
  // program ends, also when it is stopped part-way.
  const bool keep = std::getenv("QUORVIK_BENCH_KEEP") != nullptr;
  if (!keep) bench::remove_when_ended(dir);
  fmt::print("history bench: {} rows{}, encrypted databases in {}\nload at the start: {}\n\n", rows,
             scatter ? " (scattered)" : "", dir.string(), load_average());
  Runtime rt(2, 2);
  int rc = 0;
  {
    // The empty database: the reference of the agent's figures.
    {
      auto opened = open_database(dir / "empty" / DB_FILE_NAME, BENCH_KEY);
      if (!opened) return fmt::print(stderr, "open failed: {}\n", opened.error().full_text()), 1;
      seed(*opened);
    }

    const auto file = dir / "full" / DB_FILE_NAME;
    auto opened = open_database(file, BENCH_KEY);
    if (!opened) return fmt::print(stderr, "open failed: {}\n", opened.error().full_text()), 1;
    DatabasePtr db = *opened;
    seed(db);
    HistoryRepository history(db);
    auto t0 = Steady::now();
    fill(db, rows, scatter);
    fmt::print("filled in {:.1f} s (one transaction, with every index); {} rows in flight\n\n", ms_since(t0) / 1000,
               rows / 10000 + (rows % 10000 > 5000));

    std::vector<AgentFigures> full_rounds, empty_rounds;
    for (int r = 0; r < AGENT_ROUNDS; ++r) {
      full_rounds.push_back(measure_agent(dir / "full", rows));
      empty_rounds.push_back(measure_agent(dir / "empty", 1));
    }
    const AgentFigures full = median_figures(full_rounds), empty = median_figures(empty_rounds);
    fmt::print("the agent (this program, the real start-up on the file; medians of {} rounds alternated with the "
               "empty database):\n",
               AGENT_ROUNDS);
    fmt::print("  {:<52} {:>10} {:>22} {:>18}\n", "figure", "measured", "goal", "empty database");
    const double start_goal = std::min(450.0, empty.start_ms + 100);
    fmt::print("  {:<52} {:>7.0f} ms {:>15.0f} ms {:>15.0f} ms\n", "start -> \"initialized successfully\"",
               full.start_ms, start_goal, empty.start_ms);
    fmt::print("  {:<52} {:>7.0f} ms {:>22} {:>18}\n", "  the first start (it settles the rows in flight)",
               full.first_start_ms, "", "");
    fmt::print("  {:<52} {:>7.1f} MB {:>15} MB {:>15.1f} MB\n", "idle anonymous memory (RssAnon) after start",
               full.idle_after_start, "<= 40", empty.idle_after_start);
    fmt::print("  {:<52} {:>7.1f} MB {:>15} MB {:>15.1f} MB\n", "  after pages and two exports", full.idle_after_use,
               "<= 40", empty.idle_after_use);
    fmt::print("  {:<52} {:>7.2f} ms {:>15} ms {:>15.2f} ms\n", "queue page 1 right after a write",
               full.page_after_write_ms, "<= 5", empty.page_after_write_ms);
    fmt::print("  {:<52} {:>10.0f} {:>22} {:>18}\n", "export via the bridge's reply, rows/s (keys its reader)",
               full.export_first_rows_s, ">= 300000", "");
    fmt::print("  {:<52} {:>10.0f} {:>22} {:>18}\n", "  the next export (its reader kept)", full.export_again_rows_s,
               ">= 300000", "");
    fmt::print("  {:<52} {:>10.0f} {:>22} {:>18}\n", "  the same two per CPU second (the load aside)",
               full.export_first_rows_cpu_s, "", "");
    fmt::print("  {:<52} {:>10.0f} {:>22} {:>18}\n", "", full.export_again_rows_cpu_s, "", "");
    fmt::print("  {:<52} {:>9.2f}x {:>21}x {:>18}\n", "  peak memory of an export / its text", full.export_peak_ratio,
               "<= 1.2", "");
    fmt::print("\n");

    // 1. Pages.
    const std::vector<PageCase> cases = {
        {"queue pending", true, "pending", std::nullopt},
        {"queue pending, profile p1", true, "pending", "p1"},
        {"history, no filter", false, std::nullopt, std::nullopt},
        {"history status error", false, "error", std::nullopt},
        {"history profile p2", false, std::nullopt, "p2"},
        {"history error, profile p2", false, "error", "p2"},
    };
    std::vector<std::pair<uint32_t, uint32_t>> pages_of;  // first and last page per case
    double worst_first = 0, worst_last = 0, worst_changed_first = 0, worst_changed_last = 0;
    double worst_shell_ratio = 0;
    // The anchor: the `sqlite3` shell running the same count and list on a plain copy of
    // the file, in rounds that alternate with the page right after a write.
    const auto plain = dir / "plain.db";
    const bool have_shell = std::system("command -v sqlite3 >/dev/null 2>&1") == 0;
    if (have_shell) {
      auto lock = db->try_lock();
      if (!(*lock)->execute_batch(fmt::format("ATTACH DATABASE '{}' AS plain KEY ''; SELECT sqlcipher_export('plain'); "
                                              "DETACH DATABASE plain;",
                                              plain.string()))) {
        fmt::print(stderr, "the plain copy could not be made\n");
        return 1;
      }
    }
    fmt::print("pages (50 rows, total + list under one lock hold): a reload, median of {0}, and right after a write;\n"
               "{1}\n",
               PAGE_ROUNDS,
               have_shell ? fmt::format("the last one beside the sqlite3 shell's count + list of the same page on a plain "
                                        "copy (the anchor), medians of {} alternated rounds:",
                                        PAGE_ROUNDS)
                          : std::string("the sqlite3 shell is not installed: the pages are measured without their "
                                        "anchor"));
    for (const auto& c : cases) {
      const auto first = best_page(rt, history, c, 1);
      const uint32_t last_page = std::max<uint32_t>(1, (first.total + 49) / 50);
      const auto last = best_page(rt, history, c, last_page);
      const auto changed_first = changed_page(rt, history, db, c, 1);
      std::vector<std::string> params;
      auto [count_sql, list_sql] = page_sql(c, last_page, params);
      std::vector<double> ours, anchors, ratios;
      for (int r = 0; r < PAGE_ROUNDS; ++r) {
        ours.push_back(changed_page(rt, history, db, c, last_page).ms);
        if (!have_shell) continue;
        anchors.push_back(shell_ms(plain, count_sql, list_sql, params));
        ratios.push_back(anchors.back() > 0 ? ours.back() / anchors.back() : -1);
      }
      const PageRun changed_last{bench::median(ours), 0, 0};
      pages_of.emplace_back(1, last_page);
      worst_first = std::max(worst_first, first.ms);
      worst_last = std::max(worst_last, last.ms);
      worst_changed_first = std::max(worst_changed_first, changed_first.ms);
      worst_changed_last = std::max(worst_changed_last, changed_last.ms);
      fmt::print("  {:<28} page 1: {:>8.2f} ms ({} items)   page {:>6}: {:>8.2f} ms ({} items)   total {}\n", c.name,
                 first.ms, first.items, last_page, last.ms, last.items, first.total);
      if (have_shell) {
        const double anchor = bench::median(anchors), ratio = bench::median(ratios);
        worst_shell_ratio = std::max(worst_shell_ratio, ratio < 0 ? 1e9 : ratio);
        fmt::print("  {:<28} page 1: {:>8.2f} ms               page {:>6}: {:>8.2f} ms = {:.2f} x the shell's "
                   "{:.2f} ms (goal <= 2){}\n",
                   "  after a write", changed_first.ms, last_page, changed_last.ms, ratio, anchor,
                   ratio > 2 || ratio < 0 ? "  OVER THE GOAL" : "");
      } else {
        fmt::print("  {:<28} page 1: {:>8.2f} ms               page {:>6}: {:>8.2f} ms\n", "  after a write",
                   changed_first.ms, last_page, changed_last.ms);
      }
      auto lock = db->try_lock();
      fmt::print("    {}\n{}    {}\n{}", count_sql, plan_of(**lock, count_sql, params), list_sql,
                 plan_of(**lock, list_sql, params));
    }
    fmt::print("  -> worst page 1: {:.2f} ms (goal <= 5 at 1M rows), worst last page: {:.2f} ms (goal <= 50)\n",
               worst_first, worst_last);
    fmt::print("     right after a write: worst page 1 {:.2f} ms (goal <= 5), worst last page {:.2f} ms (goal <= 50)\n",
               worst_changed_first, worst_changed_last);
    if (have_shell)
      fmt::print("     worst last page after a write / the shell's count + list: {:.2f} x (goal <= 2){}\n",
                 worst_shell_ratio, worst_shell_ratio > 2 ? "  OVER THE GOAL" : "");
    fmt::print("\n");

    // 2. Lookups.
    struct Lookup {
      const char* name;
      std::string sql;
      std::function<void(int)> call;
    };
    const std::vector<Lookup> lookups = {
        {"is_duplicate (dedup count by hash)", "SELECT COUNT(*) FROM sync_history WHERE file_hash = ?1 AND status != 'error'",
         [&](int i) {
           auto lock = db->try_lock();
           auto st = (*lock)->prepare("SELECT COUNT(*) FROM sync_history WHERE file_hash = ?1 AND status != 'error'");
           st->bind(1, hash_of(i));
           (void)st->step();
         }},
        {"find_pending_entry_by_hash", "SELECT id FROM sync_history WHERE file_hash = ?1 AND +status = 'pending' LIMIT 1",
         [&](int i) { (void)rt.block_on(history.find_pending_entry_by_hash(hash_of(i))); }},
        {"count_pending_entries", "SELECT COUNT(*) FROM sync_history WHERE status = 'pending'",
         [&](int) { (void)rt.block_on(history.count_pending_entries()); }},
        {"get_entry", fmt::format("SELECT {} FROM sync_history WHERE id = ?1", ENTRY_COLUMNS),
         [&](int i) { (void)rt.block_on(history.get_entry(fmt::format("h{:07}", i))); }},
        {"get_entry_file", "SELECT file_path, file_extension FROM sync_history WHERE id = ?1",
         [&](int i) { (void)rt.block_on(history.get_entry_file(fmt::format("h{:07}", i))); }},
    };
    fmt::print("lookups:\n");
    for (const auto& l : lookups) {
      const int n = std::string_view(l.name) == "count_pending_entries" ? 20 : 500;
      t0 = Steady::now();
      for (int k = 0; k < n; ++k) l.call((k * 104729) % rows);
      const double each = ms_since(t0) * 1000 / n;
      auto lock = db->try_lock();
      fmt::print("  {:<36} {:>9.1f} us each\n    {}\n{}", l.name, each, l.sql,
                 plan_of(**lock, l.sql, {hash_of(1)}));
    }
    {
      // The recovery's reads on a connection of their own, so that its cache starts cold
      // as at start-up: through the in-flight index, and reading the whole table, in
      // alternated rounds.
      const std::vector<std::string> bank = {NO_BANK_ACCOUNT_MESSAGE};
      std::vector<double> lost_ms, interrupted_ms, lost_scan_ms, interrupted_scan_ms;
      for (int r = 0; r < STATEMENT_ROUNDS; ++r) {
        auto cold = open_raw_keyed(file);
        lost_ms.push_back(time_statement(*cold, LOST_SQL));
        interrupted_ms.push_back(time_statement(*cold, INTERRUPTED_SQL, bank));
        auto scan = open_raw_keyed(file);
        lost_scan_ms.push_back(time_statement(*scan, with_full_scan(LOST_SQL)));
        interrupted_scan_ms.push_back(time_statement(*scan, with_full_scan(INTERRUPTED_SQL), bank));
      }
      auto cold = open_raw_keyed(file);
      fmt::print("  start-up recovery, cache cold: lost replies {:.2f} ms, interrupted rows {:.2f} ms; reference, the "
                 "whole table read: {:.1f} ms and {:.1f} ms (medians of {} alternated rounds)\n",
                 bench::median(lost_ms), bench::median(interrupted_ms), bench::median(lost_scan_ms),
                 bench::median(interrupted_scan_ms), STATEMENT_ROUNDS);
      fmt::print("    {}\n{}    {}\n{}", LOST_SQL, plan_of(*cold, LOST_SQL, {}), INTERRUPTED_SQL,
                 plan_of(*cold, INTERRUPTED_SQL, bank));
    }
    fmt::print("\n");

    // 3. The CSV export in process, with a statement taking the lock every millisecond.
    double idle_wait = 0;
    {
      auto done = std::make_shared<std::atomic<bool>>(false);
      auto probe = asio::co_spawn(rt.executor(), probe_lock(db, done), asio::use_future);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      done->store(true);
      idle_wait = probe.get();
    }
    {
      // In alternated rounds: the export with its reply as the bridge builds it (its peak
      // from before it), the reply built the former way (the envelope a tree dumped whole
      // beside the text), and the engine alone stepping the export's statement, keyed with
      // the raw key (its plan walks the detection index backwards: no sort).
      const std::string sql =
          "SELECT sh.file_name, sh.classified_as, sh.vendor_name, sh.amount, sh.status, sh.detected_at, sh.posted_at, "
          "sh.file_hash, sh.file_extension, sh.overall_confidence, sh.error_message, COALESCE(fc.folder_path, '') as "
          "folder_path FROM sync_history sh LEFT JOIN folder_configs fc ON sh.folder_config_id = fc.id  ORDER BY "
          "sh.detected_at DESC, sh.rowid DESC";
      std::vector<double> export_ms, reply_ms, peaks, former_peaks, waits, alone_ms;
      double text_mib = 0;
      for (int r = 0; r < EXPORT_ROUNDS; ++r) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto probe = asio::co_spawn(rt.executor(), probe_lock(db, done), asio::use_future);
        double rss_before = status_mib("VmRSS:");
        reset_peak();
        t0 = Steady::now();
        auto csv = rt.block_on(history.build_history_csv(rt.blocking_pool(), std::nullopt, std::nullopt,
                                                         std::nullopt, std::nullopt));
        export_ms.push_back(ms_since(t0));
        done->store(true);
        waits.push_back(probe.get());
        if (!csv) return fmt::print(stderr, "export: {}\n", csv.error().full_text()), 1;
        text_mib = static_cast<double>(csv->size()) / 1048576.0;
        t0 = Steady::now();
        std::optional<std::string> reply = bridge_reply(OrderedJson(std::move(*csv)));
        reply_ms.push_back(ms_since(t0));
        peaks.push_back((status_mib("VmHWM:") - rss_before) / text_mib);
        reply.reset();
        rss_before = status_mib("VmRSS:");
        reset_peak();
        {
          auto again = rt.block_on(history.build_history_csv(rt.blocking_pool(), std::nullopt, std::nullopt,
                                                             std::nullopt, std::nullopt));
          OrderedJson envelope = OrderedJson::object();
          envelope["ok"] = true;
          envelope["value"] = OrderedJson(std::move(*again));
          const std::string former = json_dump(envelope);
        }
        former_peaks.push_back((status_mib("VmHWM:") - rss_before) / text_mib);
        auto reader = open_raw_keyed(file);
        alone_ms.push_back(time_statement(*reader, sql));
      }
      const double export_med = bench::median(export_ms), reply_med = bench::median(reply_ms);
      fmt::print("CSV export in process, medians of {} alternated rounds: {:>9.0f} rows/s with its reply ({:.1f} MiB "
                 "of text in {:.0f} ms, the reply around it in {:.0f} ms; goal >= 300000 rows/s)\n",
                 EXPORT_ROUNDS, rows / ((export_med + reply_med) / 1000), text_mib, export_med, reply_med);
      // Memory from the first round alone: later ones reuse what the heap kept of it.
      fmt::print("  peak memory above the start: {:.2f} x the text (goal <= 1.2); reference, the reply built the "
                 "former way: {:.2f} x (the first round)\n",
                 peaks.front(), former_peaks.front());
      fmt::print("  longest wait for the database lock during the export: {:.2f} ms (goal <= 50); with nothing "
                 "running: {:.2f} ms\n",
                 bench::median(waits), idle_wait);
      auto reader = open_raw_keyed(file);
      fmt::print("  reference, the statement stepped alone (raw key): {:>9.0f} rows/s\n{}\n",
                 rows / (bench::median(alone_ms) / 1000), plan_of(*reader, sql, {}));
    }

    // Reference: the pages without the page indexes (the single-column ones alone).
    {
      auto lock = db->try_lock();
      (void)(*lock)->execute_batch(
          "DROP INDEX idx_history_status_detected; DROP INDEX idx_history_profile_status_detected; "
          "DROP INDEX idx_history_profile_detected;");
    }
    fmt::print("reference, the same pages without the page indexes (medians of {} runs):\n", PAGE_ROUNDS);
    for (size_t i = 0; i < cases.size(); ++i) {
      const auto first = best_page(rt, history, cases[i], 1);
      const auto last = best_page(rt, history, cases[i], pages_of[i].second);
      fmt::print("  {:<28} page 1: {:>8.2f} ms   page {:>6}: {:>8.2f} ms\n", cases[i].name, first.ms,
                 pages_of[i].second, last.ms);
    }
    fmt::print("\nload at the end: {}\n", load_average());
  }
  rt.stop();
  return rc;
}
