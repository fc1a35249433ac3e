// Pipeline benchmark. Every figure is the median of rounds that alternate it with its
// anchor.
//  1. Fingerprinting: hash_file over a 1 GiB file against the reference of the same run,
//     the same file read the same way (blocks of HASH_BLOCK_BYTES from the page cache,
//     on a thread of the same pool) through the same SHA-256 and nothing else; the ratio
//     is the figure. SHA-256 of one cache-hot block in memory is printed for scale.
//  2. Files per second through the processing loop's full per-file step (readiness,
//     fingerprint, duplicate claim, local classification, folder lookup, process_file),
//     with the loop's own FILES_IN_FLIGHT at once and one file per pass, against a fake
//     service over HTTP on 127.0.0.1 that answers each of a file's three calls at once
//     (classify, since the local guess of a plain invoice is weak, upload-and-extract,
//     then auto-post), and the same with an in-process scripted client (no HTTP): what
//     the engine and the database cost alone, the anchor.
//  3. Files per second with 1, 8 and 64 files in flight against the fake service over
//     HTTP answering each call after 0, 50 and 500 ms, beside the most the latency allows:
//     whether a slow service is served as many calls at once as there are files in flight.
// Each run checks that every file was auto-posted with no refusal on its row, and that
// the service saw three calls a file.
//
// Usage: bench_pipeline_bench [MiB to hash, default 1024] [files, default 2000] [rounds, default 5]

#include "bench_support.h"
#include "pipeline/dedup.h"
#include "shell/startup.h"
#include "support/db_helpers.h"
#include "fakes/fake_service.h"
#include "fakes/scripted_api_client.h"
#include "util/encoding.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace quorvik;
using namespace quorvik::bench;

namespace {

// The reference: read(2) into one block, SHA-256 over each block read.
Result<std::string> raw_hash_of_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("cannot open the file");
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<unsigned char> block(HASH_BLOCK_BYTES);
  Sha256 digest;
  ssize_t n;
  while ((n = ::read(fd, block.data(), block.size())) > 0) digest.update(std::span(block.data(), static_cast<size_t>(n)));
  ::close(fd);
  if (n < 0) return Error("cannot read the file");
  return hex_lower(digest.finish());
}

void bench_hashing(Runtime& rt, const std::filesystem::path& dir, size_t mib, int rounds) {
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

  auto t0 = Clk::now();
  Sha256 in_memory;
  for (size_t i = 0; i < mib; ++i) in_memory.update(block);
  const std::string expected = hex_lower(in_memory.finish());
  const double memory_s = seconds_since(t0);

  // Alternating runs: both see the same warm page cache and the same neighbours on the
  // machine.
  auto raw_job = [&path] { return raw_hash_of_file(path); };
  (void)wait(rt, run_blocking(rt.blocking_pool(), raw_job));  // warms the page cache
  std::vector<double> raw_rounds, file_rounds, ratios;
  for (int round = 0; round < rounds; ++round) {
    t0 = Clk::now();
    auto raw = wait(rt, run_blocking(rt.blocking_pool(), raw_job));
    raw_rounds.push_back(seconds_since(t0));
    t0 = Clk::now();
    auto r = wait(rt, hash_file(rt.blocking_pool(), path));
    file_rounds.push_back(seconds_since(t0));
    ratios.push_back(raw_rounds.back() / file_rounds.back());
    if (!r || *r != expected || !raw || *raw != expected) {
      std::fprintf(stderr, "hash mismatch\n");
      std::exit(1);
    }
  }
  const double raw_s = median(raw_rounds), file_s = median(file_rounds);
  std::printf("hashing %zu MiB from the page cache, medians of %d alternated rounds\n", mib, rounds);
  std::printf("  reference, read + SHA-256 (%zu KiB reads): %8.1f MB/s\n", HASH_BLOCK_BYTES >> 10, mb / raw_s);
  std::printf("  hash_file                            : %8.1f MB/s\n", mb / file_s);
  std::printf("  ratio hash_file / reference          : %8.3f (goal >= 0.90)\n", median(ratios));
  std::printf("  (SHA-256 of one cache-hot 1 MiB block: %.1f MB/s)\n", mb / memory_s);
  std::filesystem::remove(path);
}

const std::string CLASSIFY = "/api/v1/documents/classify";
const std::string UPLOAD = "/api/v1/ap/invoices/upload-and-extract";
const std::string AUTO_POST = "/api/v1/ap/invoices/inv-1/auto-post";

// The service classifies the invoice, upload-and-extract names an invoice that the
// folder's rules post; every call is answered after `latency`.
constexpr int CALLS_PER_FILE = 3;
void script_service(test::FakeService& svc, std::chrono::milliseconds latency) {
  test::FakeReply classify{200, R"({"document_type":"ap_invoice","confidence":0.95})"};
  test::FakeReply upload{200, R"({"status":"draft_created","documentId":"d1","apInvoiceId":"inv-1","fields":[],)"
                              R"("overall_confidence":0.97,"vendor_name":"Acme Supplies","amount":1180.0,)"
                              R"("invoice_date":"2026-03-31","invoice_number":"INV-1"})"};
  test::FakeReply post{200, R"({"entryId":"je-1","entryUrl":null})"};
  classify.delay = upload.delay = post.delay = latency;
  svc.set_reply("POST", CLASSIFY, classify);
  svc.set_reply("POST", UPLOAD, upload);
  svc.set_reply("POST", AUTO_POST, post);
}

struct Work {
  std::vector<std::string> paths;
  std::atomic<size_t> next{0};
};

// Hands the step one file after the other.
Task<void> taker(AppHandlePtr app, std::shared_ptr<Work> work, DatabasePtr db, std::shared_ptr<SyncEngine> engine) {
  for (size_t i; (i = work->next.fetch_add(1)) < work->paths.size();) {
    std::vector<std::string> one(1, work->paths[i]);
    co_await process_stable_paths(app, std::move(one), db, engine);
  }
}

// `n` distinct files through the processing loop's step (readiness, fingerprint,
// duplicate claim, local classification, folder lookup, process_file). `in_flight` 0: all
// of them handed to the step at once, which works on FILES_IN_FLIGHT side by side (the
// loop's own width); otherwise that many takers, each with one file at a time. Answers
// files per second.
double run_files(Runtime& rt, Pipeline& p, const std::filesystem::path& dir, size_t n, size_t in_flight) {
  static int run = 0;
  ++run;
  auto work = std::make_shared<Work>();
  for (size_t i = 0; i < n; ++i) {
    auto path = dir / fmt::format("invoice_{}_{}.pdf", run, i);
    std::ofstream(path, std::ios::binary) << fmt::format("%PDF-1.4 bench invoice {} {}\n", run, i) + std::string(20'000, 'x');
    work->paths.push_back(path.string());
  }
  auto app = std::make_shared<AppHandle>();
  app->runtime = &rt;
  app->events = p.events;
  const std::string posted_sql = "SELECT COUNT(*) FROM sync_history WHERE status = 'auto_posted'";
  const std::string refused_sql = "SELECT COUNT(*) FROM sync_history WHERE error_message IS NOT NULL";
  const int64_t before = test::query_int(p.db, posted_sql), refused_before = test::query_int(p.db, refused_sql);
  auto t0 = Clk::now();
  if (in_flight == 0) {
    rt.block_on(process_stable_paths(app, work->paths, p.db, p.engine));
  } else {
    std::vector<Task<void>> takers;
    for (size_t k = 0; k < in_flight; ++k) takers.push_back(taker(app, work, p.db, p.engine));
    rt.block_on(run_side_by_side(std::move(takers)));
  }
  double s = seconds_since(t0);
  const int64_t posted = test::query_int(p.db, posted_sql) - before;
  const int64_t refused = test::query_int(p.db, refused_sql) - refused_before;
  if (posted != static_cast<int64_t>(n)) std::printf("  (%zu files not auto-posted)\n", n - static_cast<size_t>(posted));
  if (refused != 0) std::printf("  (%lld rows carry a refusal)\n", static_cast<long long>(refused));
  return static_cast<double>(n) / s;
}

// The in-process client (the anchor) and HTTP, the window and one file per pass, in
// alternated rounds over one pipeline each.
void run_both(Runtime& rt, Pipeline& local, Pipeline& http, test::FakeService& svc,
              const std::filesystem::path& local_dir, const std::filesystem::path& http_dir, size_t n, int rounds) {
  std::vector<double> local_window, http_window, local_single, http_single, window_ratio;
  svc.clear_requests();
  for (int r = 0; r < rounds; ++r) {
    local_window.push_back(run_files(rt, local, local_dir, n, 0));
    http_window.push_back(run_files(rt, http, http_dir, n, 0));
    local_single.push_back(run_files(rt, local, local_dir, n, 1));
    http_single.push_back(run_files(rt, http, http_dir, n, 1));
    window_ratio.push_back(http_window.back() / local_window.back());
  }
  std::printf("  (medians of %d alternated rounds)\n", rounds);
  std::printf("  %-22s: %8.1f files/s, %zu in flight (goal >= 1000); one per pass %.1f files/s\n",
              "in-process client", median(local_window), FILES_IN_FLIGHT, median(local_single));
  std::printf("  %-22s: %8.1f files/s, %zu in flight (goal >= 500); one per pass %.1f files/s\n",
              "fake service over HTTP", median(http_window), FILES_IN_FLIGHT, median(http_single));
  std::printf("  %-22s: %8.2f (rounds %.2f to %.2f)\n", "HTTP / in-process", median(window_ratio),
              *std::min_element(window_ratio.begin(), window_ratio.end()),
              *std::max_element(window_ratio.begin(), window_ratio.end()));
  const double files = 2.0 * static_cast<double>(n) * rounds;
  std::printf("  (%zu requests, %.2f a file)\n", svc.request_count(), static_cast<double>(svc.request_count()) / files);
}

// Files in flight against service latency, over HTTP. Each cell takes about the same
// time: `n` files at no latency, else enough rounds of the latency to average over.
// The rounds go over the whole table, so every cell sees the same spread of load.
void run_latency_table(Runtime& rt, Pipeline& p, test::FakeService& svc, const std::filesystem::path& dir, size_t n,
                       int rounds) {
  const size_t widths[] = {1, 8, 64};
  const int latencies[] = {0, 50, 500};
  auto files_of = [n](int ms, size_t w) {
    return ms == 0 ? n : std::min(n, w * std::max<size_t>(4, 2000 / static_cast<size_t>(ms)));
  };
  std::vector<std::vector<double>> cells(std::size(latencies) * std::size(widths));
  for (int r = 0; r < rounds; ++r)
    for (size_t l = 0; l < std::size(latencies); ++l) {
      script_service(svc, std::chrono::milliseconds(latencies[l]));
      for (size_t k = 0; k < std::size(widths); ++k)
        cells[l * std::size(widths) + k].push_back(run_files(rt, p, dir, files_of(latencies[l], widths[k]), widths[k]));
    }
  std::printf("files/s by files in flight and service latency (each call answered after it; a file makes %d calls), "
              "medians of %d rounds, beside the most the latency allows\n",
              CALLS_PER_FILE, rounds);
  std::printf("  %-10s", "latency");
  for (size_t w : widths) std::printf("  %15zu in flight", w);
  std::printf("\n");
  for (size_t l = 0; l < std::size(latencies); ++l) {
    std::printf("  %7d ms", latencies[l]);
    for (size_t k = 0; k < std::size(widths); ++k) {
      const double got = median(cells[l * std::size(widths) + k]);
      if (latencies[l] == 0) {
        std::printf("  %8.1f (%4zu)            ", got, files_of(latencies[l], widths[k]));
      } else {
        const double most = 1000.0 * static_cast<double>(widths[k]) / (CALLS_PER_FILE * latencies[l]);
        std::printf("  %8.1f (%4zu) of %6.1f", got, files_of(latencies[l], widths[k]), most);
      }
    }
    std::printf("\n");
  }
  std::printf("  (files per cell in brackets; the most: 1000 / (%d x latency) files/s per file in flight)\n",
              CALLS_PER_FILE);
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  size_t n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2000;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  spdlog::set_level(spdlog::level::warn);
  set_log_filter(*LogFilter::parse("warn"));
  Runtime rt(4, 8);

  {
    test::TempDir dir;
    bench_hashing(rt, dir.path(), mib, rounds);
  }

  std::printf("the processing loop's step, %zu files; %s\n", n, machine_load().c_str());
  {
    test::TempDir local_dir, http_dir;
    auto local = make_pipeline(rt, local_dir.path(), std::make_shared<test::ScriptedApiClient>(), "http://127.0.0.1:1");
    test::FakeService svc;
    script_service(svc, std::chrono::milliseconds(0));
    auto api = HttpApiClient::create(rt.network_pool());
    if (!api) {
      std::fprintf(stderr, "no HTTP client: %s\n", api.error().message.c_str());
      return 1;
    }
    auto http = make_pipeline(rt, http_dir.path(), *api, svc.base_url());
    run_both(rt, local, http, svc, local_dir.path(), http_dir.path(), n, rounds);
    std::printf("%s\n", machine_load().c_str());
    run_latency_table(rt, http, svc, http_dir.path(), n, rounds);
  }
  rt.stop();
  return 0;
}
