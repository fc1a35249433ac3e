// Pipeline benchmark.
//  1. Fingerprinting: hash_file over a 1 GiB file (page cache warm) against a raw
//     in-memory SHA-256 of the same bytes in the same run; the ratio is the figure.
//  2. Files per second through the processing loop's full per-file step (fingerprint,
//     duplicate claim, local classification, folder lookup, process_file) against a fake
//     service over HTTP on 127.0.0.1 that answers at once (upload-and-extract, then
//     auto-post), and the same with an in-process scripted client (no HTTP): what the
//     engine and the database cost alone.
//
// Usage: bench_pipeline_bench [MiB to hash, default 1024] [files, default 300]

#include "api_client.h"
#include "auth.h"
#include "circuit_breaker.h"
#include "db/repositories.h"
#include "db/schema.h"
#include "dedup.h"
#include "fakes/fake_service.h"
#include "fakes/recording_emitter.h"
#include "fakes/scripted_api_client.h"
#include "offline_queue.h"
#include "support/test_support.h"
#include "sync_engine.h"
#include "util/encoding.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

using namespace quorvik;
using Clk = std::chrono::steady_clock;

namespace {

// Blocks on a task whose value need not have a default (a Result).
template <class T>
T wait(Runtime& rt, Task<T> t) {
  return std::move(*rt.block_on(test::optional_task(std::move(t))));
}

double seconds_since(Clk::time_point t0) { return std::chrono::duration<double>(Clk::now() - t0).count(); }

void exec(const DatabasePtr& db, const std::string& sql) {
  auto lock = db->try_lock();
  if (!lock || !(*lock)->execute_batch(sql)) {
    std::fprintf(stderr, "setup statement failed\n");
    std::exit(1);
  }
}

void bench_hashing(Runtime& rt, const std::filesystem::path& dir, size_t mib) {
  std::string block(1 << 20, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (auto& c : block) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  auto path = dir / "big.bin";
  {
    std::ofstream out(path, std::ios::binary);
    for (size_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  const double mb = static_cast<double>(mib) * 1.048576;  // MB (10^6 bytes)

  // The same bytes in memory: the file is this block repeated.
  auto t0 = Clk::now();
  Sha256 raw;
  for (size_t i = 0; i < mib; ++i) raw.update(block);
  std::string raw_hex = hex_lower(raw.finish());
  double raw_s = seconds_since(t0);

  (void)wait(rt, hash_file(rt.blocking_pool(), path));  // warms the page cache
  t0 = Clk::now();
  auto r = wait(rt, hash_file(rt.blocking_pool(), path));
  double file_s = seconds_since(t0);
  if (!r || *r != raw_hex) {
    std::fprintf(stderr, "hash mismatch\n");
    std::exit(1);
  }
  std::printf("hashing %zu MiB\n", mib);
  std::printf("  raw SHA-256 in memory : %8.1f MB/s\n", mb / raw_s);
  std::printf("  hash_file (1 MiB reads): %8.1f MB/s\n", mb / file_s);
  std::printf("  ratio hash_file / raw   : %8.3f (goal >= 0.90)\n", raw_s / file_s);
  std::filesystem::remove(path);
}

struct Pipeline {
  DatabasePtr db;
  std::shared_ptr<SyncEngine> engine;
  std::shared_ptr<test::RecordingEmitter> events = std::make_shared<test::RecordingEmitter>();
};

Pipeline make_pipeline(Runtime& rt, const std::filesystem::path& dir, std::shared_ptr<ApiClient> api,
                       const std::string& url) {
  Pipeline p;
  p.db = test::make_test_database(dir);
  exec(p.db, "INSERT INTO profiles (id, display_name, quorvik_url, vault_key_ref, is_active, is_default) VALUES "
             "('p1', 'Bench', '" + url + "', 'ref-p1', 1, 1);"
             "INSERT INTO entities (id, profile_id, quorvik_entity_id, entity_name) VALUES ('e1', 'p1', 'q1', 'E');"
             "INSERT INTO folder_configs (id, profile_id, entity_id, folder_path, display_name) VALUES "
             "('f1', 'p1', 'e1', '" + dir.string() + "', 'Bench');"
             "INSERT INTO vendor_averages (id, profile_id, entity_id, vendor_name_normalized, invoice_count, "
             "total_amount, average_amount, updated_at) VALUES ('v1', 'p1', 'e1', 'acme supplies', 1, 1000, 1000, 'x');");
  auto auth = std::make_shared<SecureDbAuthProvider>(p.db);
  (void)wait(rt, auth->store_credentials("ref-p1", "qk_bench"));
  auto queue = std::make_shared<OfflineQueue>(p.db);
  p.engine = std::make_shared<SyncEngine>(p.db, std::move(api), auth, queue, std::make_shared<CircuitBreaker>());
  return p;
}

// Runs `n` distinct files one after another through the processing loop's full step:
// fingerprint, duplicate claim, local classification, folder lookup, process_file.
// Answers files per second.
double run_files(Runtime& rt, Pipeline& p, const std::filesystem::path& dir, size_t n) {
  std::vector<std::filesystem::path> paths;
  for (size_t i = 0; i < n; ++i) {
    auto path = dir / fmt::format("invoice_{}.pdf", i);
    std::ofstream(path, std::ios::binary) << fmt::format("%PDF-1.4 bench invoice {}\n", i) + std::string(20'000, 'x');
    paths.push_back(std::move(path));
  }
  FolderRepository folders(p.db);
  auto t0 = Clk::now();
  size_t failed = 0;
  for (const auto& path : paths) {
    auto hash = wait(rt, hash_file(rt.blocking_pool(), path));
    if (!hash) {
      ++failed;
      continue;
    }
    auto claim = wait(rt, p.engine->claim_new_file(*hash));
    if (!claim) {
      ++failed;
      continue;
    }
    auto file = wait(rt, describe_file(rt.blocking_pool(), path, path.filename().string(), *hash, "pdf"));
    auto folder = wait(rt, folders.find_folder_for_file(path.string()));
    if (!folder) {
      ++failed;
      continue;
    }
    file.folder_id = *folder;
    if (!wait(rt, p.engine->process_file(p.events, std::move(file)))) ++failed;
  }
  double s = seconds_since(t0);
  if (failed) std::printf("  (%zu files failed)\n", failed);
  return static_cast<double>(n) / s;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  size_t n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 300;
  spdlog::set_level(spdlog::level::warn);
  set_log_filter(*LogFilter::parse("warn"));
  Runtime rt(4, 8);

  {
    test::TempDir dir;
    bench_hashing(rt, dir.path(), mib);
  }

  std::printf("process_file, %zu files, one at a time\n", n);
  {
    test::TempDir dir;
    auto api = std::make_shared<test::ScriptedApiClient>();
    auto p = make_pipeline(rt, dir.path(), api, "http://127.0.0.1:1");
    double fps = run_files(rt, p, dir.path(), n);
    std::printf("  in-process client      : %8.1f files/s (goal >= 1000)\n", fps);
  }
  {
    test::TempDir dir;
    test::FakeService svc;
    svc.set_reply("POST", "/api/v1/ap/invoices/upload-and-extract",
                  {200, R"({"status":"draft_created","documentId":"d1","apInvoiceId":"inv-1","fields":[],)"
                        R"("overall_confidence":0.97,"vendor_name":"Acme Supplies","amount":1180.0,)"
                        R"("invoice_date":"2026-03-31","invoice_number":"INV-1"})"});
    svc.set_reply("POST", "/api/v1/ap/invoices/inv-1/auto-post", {200, R"({"entryId":"je-1","entryUrl":null})"});
    auto api = HttpApiClient::create(rt.blocking_pool());
    if (!api) {
      std::fprintf(stderr, "no HTTP client: %s\n", api.error().message.c_str());
      return 1;
    }
    auto p = make_pipeline(rt, dir.path(), *api, svc.base_url());
    double fps = run_files(rt, p, dir.path(), n);
    std::printf("  fake service over HTTP : %8.1f files/s (%zu requests; goal >= 500)\n", fps, svc.request_count());
  }
  rt.stop();
  return 0;
}
