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

#include "bench_support.h"
#include "db/repositories.h"
#include "dedup.h"
#include "fakes/fake_service.h"
#include "fakes/scripted_api_client.h"
#include "util/encoding.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

using namespace quorvik;
using namespace quorvik::bench;

namespace {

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
