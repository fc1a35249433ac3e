// History at scale: fills 100,000 rows into a real encrypted database and measures the
// insert rate, the first and last page of the review queue and of the history, the
// duplicate lookup by fingerprint (with its query plan, which must use idx_history_hash)
// and the CSV export (rows per second and the process's peak memory).
//
//   bench_history_bench [rows]

#include "db/database.h"
#include "db/repositories.h"
#include "db/schema.h"
#include "platform/runtime.h"
#include "util/encoding.h"
#include "util/time.h"

#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

using namespace quorvik;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The process's peak resident set so far, in MiB (VmHWM).
double peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

std::string plan_of(Connection& c, const std::string& sql, const std::string& hash) {
  auto st = c.prepare("EXPLAIN QUERY PLAN " + sql);
  if (!st) return "(prepare failed: " + st.error().message + ")";
  st->bind(1, hash);
  std::string out;
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    out += "    " + st->text(3).value_or("?") + "\n";
  }
  return out;
}

const char* status_for(int i) {
  switch (i % 20) {
    case 0: return "rejected";
    case 1: case 2: case 3: return "error";
    default: return i % 2 ? "pending" : "auto_posted";
  }
}

NewHistoryEntry entry_for(int i) {
  const std::chrono::system_clock::time_point ts =
      std::chrono::sys_days{std::chrono::year{2025} / 1 / 1} + std::chrono::seconds(int64_t{i} * 37);
  return NewHistoryEntry{fmt::format("h{:07}", i),
                         "f1",
                         "p1",
                         "e1",
                         fmt::format("/data/inv/invoice-{:07}.pdf", i),
                         fmt::format("invoice-{:07}.pdf", i),
                         sha256_hex(std::to_string(i)),
                         1000 + i,
                         "pdf",
                         "ap_invoice",
                         0.9,
                         "local_heuristic",
                         format_rfc3339(ts)};
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int one_by_one = std::min(rows, 2000);
  auto dir = std::filesystem::temp_directory_path() / fmt::format("quorvik-history-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  Runtime rt(2, 2);
  int rc = 0;
  {
    auto opened = open_database(dir / DB_FILE_NAME, derive_db_key_from("bench-host", "bench-user"));
    if (!opened) {
      fmt::print(stderr, "open failed: {}\n", opened.error().full_text());
      return 1;
    }
    DatabasePtr db = *opened;
    {
      auto lock = db->try_lock();
      if (auto r = init_schema(**lock); !r) return fmt::print(stderr, "schema: {}\n", r.error().full_text()), 1;
      if (auto r = (*lock)->execute_batch(
              "INSERT INTO profiles (id, display_name, quorvik_url, vault_key_ref, is_default) VALUES "
              "('p1', 'Bench', 'https://bench.example', 'ref-1', 1);"
              "INSERT INTO entities (id, profile_id, quorvik_entity_id, entity_name) VALUES ('e1', 'p1', 'E', 'B');"
              "INSERT INTO folder_configs (id, profile_id, entity_id, folder_path, display_name) VALUES "
              "('f1', 'p1', 'e1', '/data/inv', 'Invoices');");
          !r)
        return fmt::print(stderr, "seed: {}\n", r.error().full_text()), 1;
    }
    HistoryRepository history(db);
    fmt::print("history bench: {} rows, encrypted database in {}\n", rows, dir.string());

    // 1. Inserts through the repository, one statement and one commit each, as the pipeline does.
    auto t0 = Clock::now();
    for (int i = 0; i < one_by_one; ++i) {
      auto r = rt.block_on(history.insert_history_entry(entry_for(i)));
      if (!r) return fmt::print(stderr, "insert: {}\n", r.error().full_text()), 1;
    }
    double s = seconds_since(t0);
    fmt::print("insert_history_entry, one commit each: {:>9.0f} rows/s ({} rows in {:.2f} s)\n", one_by_one / s,
               one_by_one, s);

    // The rest in one transaction, to reach the size quickly; also the engine's ceiling.
    t0 = Clock::now();
    {
      auto lock = db->try_lock();
      auto r = (*lock)->transaction([&]() -> Result<void> {
        for (int i = one_by_one; i < rows; ++i) {
          auto e = entry_for(i);
          auto st = (*lock)->prepare(
              "INSERT INTO sync_history (id, folder_config_id, profile_id, entity_id, file_path, file_name, "
              "file_hash, file_size_bytes, file_extension, classified_as, classification_confidence, "
              "classification_source, status, detected_at, created_at, vendor_name, amount, overall_confidence) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?14, ?15, ?16, ?17)");
          if (!st) return st.error();
          st->bind(1, e.id).bind(2, e.folder_config_id).bind(3, e.profile_id).bind(4, e.entity_id);
          st->bind(5, e.file_path).bind(6, e.file_name).bind(7, e.file_hash).bind(8, e.file_size_bytes);
          st->bind(9, e.file_extension).bind(10, e.classified_as).bind(11, e.classification_confidence);
          st->bind(12, e.classification_source).bind(13, status_for(i)).bind(14, e.detected_at);
          st->bind(15, fmt::format("Vendor {}, Ltd", i % 997)).bind(16, (i % 10000) * 1.25).bind(17, 0.87);
          if (auto x = st->execute(); !x) return x.error();
        }
        return ok_result();
      });
      if (!r) return fmt::print(stderr, "bulk insert: {}\n", r.error().full_text()), 1;
    }
    s = seconds_since(t0);
    if (rows > one_by_one)
      fmt::print("prepared insert, one transaction:     {:>9.0f} rows/s ({} rows in {:.2f} s)\n",
                 (rows - one_by_one) / s, rows - one_by_one, s);

    // 2. Pages: the first and the last of the queue and of the history.
    auto first = rt.block_on(history.list_queue_page({}));
    const uint32_t pending = first ? first->total : 0;
    const uint32_t last_queue_page = std::max<uint32_t>(1, (pending + 49) / 50);
    for (uint32_t page : {1u, last_queue_page}) {
      t0 = Clock::now();
      auto r = rt.block_on(history.list_queue_page({"pending", std::nullopt, page, 50}));
      s = seconds_since(t0);
      fmt::print("queue page {:>5} of {:>5}: {:>8.2f} ms ({} items, total {})\n", page, last_queue_page, s * 1e3,
                 r ? r->items.size() : 0, r ? r->total : 0);
    }
    const uint32_t last_history_page = std::max<uint32_t>(1, (static_cast<uint32_t>(rows) + 49) / 50);
    for (uint32_t page : {1u, last_history_page}) {
      t0 = Clock::now();
      auto r = rt.block_on(history.list_history_page({std::nullopt, std::nullopt, page, 50}));
      s = seconds_since(t0);
      fmt::print("history page {:>5} of {:>5}: {:>8.2f} ms ({} items, total {})\n", page, last_history_page, s * 1e3,
                 r ? r->items.size() : 0, r ? r->total : 0);
    }

    // 3. The duplicate lookup by fingerprint and the drain's lookup of a parked file's row.
    const std::string dup_sql = "SELECT COUNT(*) FROM sync_history WHERE file_hash = ?1 AND status != 'error'";
    const std::string pending_sql = "SELECT id FROM sync_history WHERE file_hash = ?1 AND +status = 'pending' LIMIT 1";
    const int lookups = 2000;
    t0 = Clock::now();
    int64_t found = 0;
    {
      auto lock = db->try_lock();
      for (int i = 0; i < lookups; ++i) {
        auto st = (*lock)->prepare(dup_sql);
        st->bind(1, sha256_hex(std::to_string((i * 7919) % rows)));
        if (*st->step()) found += *st->int64(0) > 0;
      }
    }
    s = seconds_since(t0);
    fmt::print("duplicate lookup by hash: {:>8.1f} us each ({} lookups, {} duplicates)\n", s * 1e6 / lookups, lookups,
               found);
    t0 = Clock::now();
    for (int i = 0; i < lookups / 10; ++i)
      (void)rt.block_on(history.find_pending_entry_by_hash(sha256_hex(std::to_string((i * 7919) % rows))));
    s = seconds_since(t0);
    fmt::print("find_pending_entry_by_hash: {:>6.1f} us each\n", s * 1e6 / (lookups / 10));
    {
      auto lock = db->try_lock();
      const std::string dup_plan = plan_of(**lock, dup_sql, sha256_hex("1"));
      const std::string pending_plan = plan_of(**lock, pending_sql, sha256_hex("1"));
      const bool dup_ok = dup_plan.find("idx_history_hash") != std::string::npos &&
                          pending_plan.find("idx_history_hash") != std::string::npos;
      fmt::print("EXPLAIN QUERY PLAN {}\n{}", dup_sql, dup_plan);
      fmt::print("EXPLAIN QUERY PLAN {}\n{}", pending_sql, pending_plan);
      fmt::print("  -> {}\n", dup_ok ? "both use idx_history_hash" : "NOT BOTH ON idx_history_hash");
      if (!dup_ok) rc = 2;
    }

    // 4. The CSV export of the whole history.
    const double rss_before = peak_rss_mib();
    t0 = Clock::now();
    auto csv = rt.block_on(history.build_history_csv(std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    s = seconds_since(t0);
    if (!csv) return fmt::print(stderr, "export: {}\n", csv.error().full_text()), 1;
    fmt::print("CSV export: {:>9.0f} rows/s ({} rows, {:.1f} MiB of text in {:.2f} s); peak RSS {:.1f} MiB before, "
               "{:.1f} MiB after\n",
               rows / s, rows, csv->size() / 1048576.0, s, rss_before, peak_rss_mib());
  }
  rt.stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
