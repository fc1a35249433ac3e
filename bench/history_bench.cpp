// History at scale: fills a real encrypted database with N history rows (default
// 100,000; run it with 1000000 too) over two profiles and two folders, then measures
//  - every page call of the review queue and of the history (each filter, first and
//    last page) through the repository, with the query plan of its count and its list;
//  - the lookups the pipeline and the commands make by fingerprint and by id, with plans;
//  - the CSV export: rows per second, its peak memory against the size of its text, and
//    the longest wait of a statement for the database lock while the export runs;
// and, as the reference of the same run, the engine's own stepping rate of the export's
// statement, the lock wait with nothing running, and the pages without the page indexes.
//
//   bench_history_bench [rows] [scatter]   (scatter: rows inserted out of time order)

#include "db/database.h"
#include "db/history_repository.h"
#include "db/schema.h"
#include "platform/runtime.h"
#include "util/encoding.h"
#include "util/time.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <optional>
#include <string>
#include <vector>

using namespace quorvik;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// A line of /proc/self/status in MiB (VmRSS, VmHWM).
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

std::string plan_of(Connection& c, const std::string& sql, const std::vector<std::string>& params) {
  auto st = c.prepare("EXPLAIN QUERY PLAN " + sql);
  if (!st) return "    (prepare failed: " + st.error().message + ")\n";
  for (size_t i = 0; i < params.size(); ++i) st->bind(static_cast<int>(i + 1), params[i]);
  std::string out;
  while (st->step().value_or(false)) out += "    " + st->text(3).value_or("?") + "\n";
  return out;
}

const char* status_for(int i) {
  switch (i % 20) {
    case 0: return "rejected";
    case 1: case 2: case 3: return "error";
    default: return i % 2 ? "pending" : "auto_posted";
  }
}

std::string hash_of(int i) { return sha256_hex(std::to_string(i)); }

// Row i: profile p1 for two rows in three, detected 37 s after row i-1.
void fill(const DatabasePtr& db, int rows, bool scatter) {
  auto lock = db->try_lock();
  auto r = (*lock)->transaction([&]() -> Result<void> {
    auto st = (*lock)->prepare(
        "INSERT INTO sync_history (id, folder_config_id, profile_id, entity_id, file_path, file_name, file_hash, "
        "file_size_bytes, file_extension, classified_as, classification_confidence, classification_source, status, "
        "detected_at, created_at, vendor_name, amount, overall_confidence, error_message) VALUES (?1, ?2, ?3, ?4, "
        "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?14, ?15, ?16, ?17, ?18)");
    if (!st) return st.error();
    const auto t0 = std::chrono::sys_days{std::chrono::year{2025} / 1 / 1};
    for (int n = 0; n < rows; ++n) {
      // In time order, as the agent writes them; `scatter` inserts them out of order,
      // so that every row of a page or of the export sits on another table page.
      const int i = scatter ? static_cast<int>((static_cast<int64_t>(n) * 7919) % rows) : n;
      const bool p1 = i % 3 != 0;
      st->reset();
      st->bind(1, fmt::format("h{:07}", i)).bind(2, p1 ? "f1" : "f2").bind(3, p1 ? "p1" : "p2");
      st->bind(4, p1 ? "e1" : "e2").bind(5, fmt::format("/data/inv/invoice-{:07}.pdf", i));
      st->bind(6, fmt::format("invoice-{:07}.pdf", i)).bind(7, hash_of(i)).bind(8, 1000 + i).bind(9, "pdf");
      st->bind(10, "ap_invoice").bind(11, 0.9).bind(12, "local_heuristic").bind(13, status_for(i));
      st->bind(14, format_rfc3339(t0 + std::chrono::seconds(int64_t{i} * 37)));
      st->bind(15, fmt::format("Vendor {}, Ltd", i % 997)).bind(16, (i % 10000) * 1.25).bind(17, 0.87);
      if (i % 20 >= 1 && i % 20 <= 3) st->bind(18, "Validation failed: missing GSTIN");
      if (auto x = st->execute(); !x) return x.error();
    }
    return ok_result();
  });
  if (!r) {
    fmt::print(stderr, "fill: {}\n", r.error().full_text());
    std::exit(1);
  }
}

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
          fmt::format("SELECT {} FROM sync_history {} ORDER BY detected_at DESC LIMIT 50 OFFSET {}",
                      c.queue ? QUEUE_COLUMNS : HISTORY_COLUMNS, filter, (page - 1) * 50)};
}

// One page call through the repository: its time in ms, its item count and its total.
struct PageRun {
  double ms;
  size_t items;
  uint32_t total;
};
PageRun run_page(Runtime& rt, HistoryRepository& h, const PageCase& c, uint32_t page) {
  auto t0 = Clock::now();
  if (c.queue) {
    auto r = rt.block_on(h.list_queue_page({*c.status, c.profile, page, 50}));
    return {ms_since(t0), r ? r->items.size() : 0, r ? r->total : 0};
  }
  auto r = rt.block_on(h.list_history_page({c.status, c.profile, page, 50}));
  return {ms_since(t0), r ? r->items.size() : 0, r ? r->total : 0};
}

// The best of three runs: the figure of a warm cache, as a page reload sees it.
PageRun best_page(Runtime& rt, HistoryRepository& h, const PageCase& c, uint32_t page) {
  PageRun best = run_page(rt, h, c, page);
  for (int i = 0; i < 2; ++i) {
    auto r = run_page(rt, h, c, page);
    if (r.ms < best.ms) best = r;
  }
  return best;
}

// The same page right after a write elsewhere in the database, so its count is run
// again (the kept one is dropped): what a page costs while files are coming in.
PageRun changed_page(Runtime& rt, HistoryRepository& h, const DatabasePtr& db, const PageCase& c, uint32_t page) {
  {
    auto lock = db->try_lock();
    (void)(*lock)->execute_batch("UPDATE folder_configs SET files_processed = files_processed + 1 WHERE id = 'f1';");
  }
  return run_page(rt, h, c, page);
}

// Takes the database lock for one short statement every millisecond until `done`; gives
// the longest wait for the lock, in ms.
Task<double> probe_lock(DatabasePtr db, std::shared_ptr<std::atomic<bool>> done) {
  double longest = 0;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!done->load()) {
    auto t0 = Clock::now();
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

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  const bool scatter = argc > 2 && std::string_view(argv[2]) == "scatter";
  if (rows <= 0 || rows % 7919 == 0) return fmt::print(stderr, "rows must be positive and not a multiple of 7919\n"), 1;
  auto dir = std::filesystem::temp_directory_path() / fmt::format("quorvik-history-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  Runtime rt(2, 2);
  int rc = 0;
  {
    auto opened = open_database(dir / DB_FILE_NAME, derive_db_key_from("bench-host", "bench-user"));
    if (!opened) return fmt::print(stderr, "open failed: {}\n", opened.error().full_text()), 1;
    DatabasePtr db = *opened;
    {
      auto lock = db->try_lock();
      if (auto r = init_schema(**lock); !r) return fmt::print(stderr, "schema: {}\n", r.error().full_text()), 1;
      if (auto r = (*lock)->execute_batch(
              "INSERT INTO profiles (id, display_name, quorvik_url, vault_key_ref, is_default) VALUES "
              "('p1', 'Bench', 'https://bench.example', 'ref-1', 1), ('p2', 'Two', 'https://two.example', 'ref-2', 0);"
              "INSERT INTO entities (id, profile_id, quorvik_entity_id, entity_name) VALUES ('e1', 'p1', 'E', 'B'), "
              "('e2', 'p2', 'E', 'C');"
              "INSERT INTO folder_configs (id, profile_id, entity_id, folder_path, display_name) VALUES "
              "('f1', 'p1', 'e1', '/data/inv', 'Invoices'), ('f2', 'p2', 'e2', '/data/two', 'Two');");
          !r)
        return fmt::print(stderr, "seed: {}\n", r.error().full_text()), 1;
    }
    HistoryRepository history(db);
    fmt::print("history bench: {} rows{}, encrypted database in {}\n", rows, scatter ? " (scattered)" : "",
               dir.string());
    auto t0 = Clock::now();
    fill(db, rows, scatter);
    fmt::print("filled in {:.1f} s (one transaction, with every index)\n\n", ms_since(t0) / 1000);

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
    fmt::print("pages (50 rows, count + list under one lock hold): a reload, best of 3 (the count kept from the\n"
               "call before), and right after a write (the count run again):\n");
    for (const auto& c : cases) {
      const auto first = best_page(rt, history, c, 1);
      const uint32_t last_page = std::max<uint32_t>(1, (first.total + 49) / 50);
      const auto last = best_page(rt, history, c, last_page);
      const auto changed_first = changed_page(rt, history, db, c, 1);
      const auto changed_last = changed_page(rt, history, db, c, last_page);
      pages_of.emplace_back(1, last_page);
      worst_first = std::max(worst_first, first.ms);
      worst_last = std::max(worst_last, last.ms);
      worst_changed_first = std::max(worst_changed_first, changed_first.ms);
      worst_changed_last = std::max(worst_changed_last, changed_last.ms);
      fmt::print("  {:<28} page 1: {:>8.2f} ms ({} items)   page {:>6}: {:>8.2f} ms ({} items)   total {}\n", c.name,
                 first.ms, first.items, last_page, last.ms, last.items, first.total);
      fmt::print("  {:<28} page 1: {:>8.2f} ms               page {:>6}: {:>8.2f} ms\n", "  after a write",
                 changed_first.ms, last_page, changed_last.ms);
      std::vector<std::string> params;
      auto [count_sql, list_sql] = page_sql(c, last_page, params);
      auto lock = db->try_lock();
      fmt::print("    {}\n{}    {}\n{}", count_sql, plan_of(**lock, count_sql, params), list_sql,
                 plan_of(**lock, list_sql, params));
    }
    fmt::print("  -> worst page 1: {:.2f} ms (goal <= 5 at 1M rows), worst last page: {:.2f} ms (goal <= 50)\n",
               worst_first, worst_last);
    fmt::print("     right after a write: worst page 1 {:.2f} ms, worst last page {:.2f} ms\n\n", worst_changed_first,
               worst_changed_last);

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
      t0 = Clock::now();
      for (int k = 0; k < n; ++k) l.call((k * 104729) % rows);
      const double each = ms_since(t0) * 1000 / n;
      auto lock = db->try_lock();
      fmt::print("  {:<36} {:>9.1f} us each\n    {}\n{}", l.name, each, l.sql,
                 plan_of(**lock, l.sql, {hash_of(1)}));
    }
    fmt::print("\n");

    // 3. The CSV export, with a statement taking the lock every millisecond meanwhile.
    double idle_wait = 0;
    {
      auto done = std::make_shared<std::atomic<bool>>(false);
      auto probe = asio::co_spawn(rt.executor(), probe_lock(db, done), asio::use_future);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      done->store(true);
      idle_wait = probe.get();
    }
    const double rss_before = status_mib("VmRSS:");
    reset_peak();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto probe = asio::co_spawn(rt.executor(), probe_lock(db, done), asio::use_future);
    t0 = Clock::now();
    auto csv = rt.block_on(history.build_history_csv(rt.blocking_pool(), std::nullopt, std::nullopt, std::nullopt,
                                                     std::nullopt));
    const double export_ms = ms_since(t0);
    done->store(true);
    const double busy_wait = probe.get();
    const double peak = status_mib("VmHWM:");
    if (!csv) return fmt::print(stderr, "export: {}\n", csv.error().full_text()), 1;
    const double text_mib = static_cast<double>(csv->size()) / 1048576.0;
    const size_t lines = static_cast<size_t>(std::count(csv->begin(), csv->end(), '\n'));
    fmt::print("CSV export: {:>9.0f} rows/s ({} lines, {:.1f} MiB of text in {:.0f} ms; goal >= 300000 rows/s)\n",
               rows / (export_ms / 1000), lines, text_mib, export_ms);
    fmt::print("  peak memory above the start: {:.1f} MiB = {:.2f} x the text (goal <= 1.5)\n", peak - rss_before,
               (peak - rss_before) / text_mib);
    fmt::print("  longest wait for the database lock during the export: {:.2f} ms (goal <= 50); with nothing "
               "running: {:.2f} ms\n",
               busy_wait, idle_wait);
    csv = Result<std::string>(std::string());

    // Reference: the engine alone stepping the export's statement on a reader connection.
    {
      auto reader = db->open_reader();
      t0 = Clock::now();
      auto st = (*reader)->prepare(
          "SELECT sh.file_name, sh.classified_as, sh.vendor_name, sh.amount, sh.status, sh.detected_at, sh.posted_at, "
          "sh.file_hash, sh.file_extension, sh.overall_confidence, sh.error_message, COALESCE(fc.folder_path, '') as "
          "folder_path FROM sync_history sh LEFT JOIN folder_configs fc ON sh.folder_config_id = fc.id  ORDER BY "
          "sh.detected_at DESC");
      while (st->step().value_or(false)) {
      }
      fmt::print("  reference, the statement stepped alone: {:>9.0f} rows/s\n\n", rows / (ms_since(t0) / 1000));
    }

    // Reference: the pages without the page indexes (the single-column ones alone).
    {
      auto lock = db->try_lock();
      (void)(*lock)->execute_batch(
          "DROP INDEX idx_history_status_detected; DROP INDEX idx_history_profile_status_detected; "
          "DROP INDEX idx_history_profile_detected;");
    }
    fmt::print("reference, the same pages without the page indexes (one run each):\n");
    for (size_t i = 0; i < cases.size(); ++i) {
      const auto first = run_page(rt, history, cases[i], 1);
      const auto last = run_page(rt, history, cases[i], pages_of[i].second);
      fmt::print("  {:<28} page 1: {:>8.2f} ms   page {:>6}: {:>8.2f} ms\n", cases[i].name, first.ms,
                 pages_of[i].second, last.ms);
    }
  }
  rt.stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
