// Folder passes against the live watcher, through the real pipeline (watcher, processing
// window, process_file, encrypted database) and the fake service over HTTP on 127.0.0.1.
// Each figure is the median of rounds that run it and its anchor one after the other,
// printed beside the anchor's median and with the median of the rounds' ratios, marked
// when that is over its goal. Every pass is timed from its own start: folder sync and the
// recovery from their call, the watcher from the moment its first settled file reaches
// the pipeline (its row is made), after the files were written and left to settle.
//  1. sync_all over 100 folders of 50 new files ÷ the watcher taking the same 5,000 files
//     dropped into the same folders, with the service answering each call at once and
//     after 50 ms (goal <= 1.5).
//  2. One ZIP of 5,000 entries (20 KB each) through a folder sync ÷ the same files loose
//     through a folder sync (goal <= 1.5).
//  3. With the service at 50 ms a call: the start-up catch-up (the sync of the watched
//     folder) and the start-up recovery (100 interrupted rows finished) of 100 files ÷ the
//     watcher taking the same 100 files while running (goal <= 1.5).
// Each file makes two calls (classification, then extraction); every run has a database
// of its own.
//
// Usage: bench_passes_bench [folders, default 100] [files per folder, default 50]
//                           [archive entries, default 5000] [recovered files, default 100]
//                           [rounds, default 3]

#include "bench_support.h"
#include "fakes/fake_service.h"
#include "intake/folder_sync.h"
#include "shell/startup.h"
#include "support/db_helpers.h"
#include "util/encoding.h"
#include "util/log.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <fstream>
#include <thread>

using namespace quorvik;
using namespace quorvik::bench;
namespace fs = std::filesystem;

namespace {

constexpr double GOAL = 1.5;
constexpr auto STALLED = std::chrono::seconds(60);
const std::string CLASSIFY = "/api/v1/documents/classify";
const std::string UPLOAD = "/api/v1/ap/invoices/upload-and-extract";
const std::string DONE = "SELECT COUNT(*) FROM sync_history WHERE extraction_completed_at IS NOT NULL";

void script_service(test::FakeService& svc, std::chrono::milliseconds latency) {
  test::FakeReply classify{200, R"({"document_type":"ap_invoice","confidence":0.95})"};
  test::FakeReply upload{200, R"({"status":"draft_created","documentId":"d1","fields":[],"overall_confidence":0.9,)"
                              R"("vendor_name":"Acme Supplies","amount":1180.0,"invoice_date":"2026-03-01",)"
                              R"("invoice_number":"INV-1"})"};
  classify.delay = upload.delay = latency;
  svc.set_reply("POST", CLASSIFY, classify);
  svc.set_reply("POST", UPLOAD, upload);
}

// A named invoice: classified by the service (the local guess is weak), then extracted.
std::string document(int i, size_t size) {
  std::string d = fmt::format("%PDF-1.4 invoice {}\n", i);
  d.resize(std::max(size, d.size()), 'x');
  return d;
}

// The time the first file reached the pipeline (process_file tells the page of its row):
// where the watcher's pass starts.
class FirstFileClock final : public EventEmitter {
 public:
  void emit_json(std::string_view event, std::string) noexcept override {
    if (event != "file-detected") return;
    int64_t none = 0;
    first_.compare_exchange_strong(none, Clk::now().time_since_epoch().count());
  }
  std::optional<Clk::time_point> first() const {
    const int64_t t = first_.load();
    if (t == 0) return std::nullopt;
    return Clk::time_point(Clk::duration(t));
  }

 private:
  std::atomic<int64_t> first_{0};
};

// One agent's parts over a database of its own: folders f1..fN at <dir>/folderNNN.
struct Bed {
  Pipeline p;
  AppHandlePtr app;
  std::vector<fs::path> folders;
};

Bed make_bed(Runtime& rt, const fs::path& dir, const std::string& url, int folders) {
  fs::create_directories(dir / "data");
  auto api = HttpApiClient::create(rt.network_pool());
  if (!api) {
    std::fprintf(stderr, "no HTTP client: %s\n", api.error().message.c_str());
    std::exit(1);
  }
  Bed b{make_pipeline(rt, dir / "data", *api, url, &rt.blocking_pool(), dir / "data"), nullptr, {}};
  std::string sql;
  for (int i = 0; i < folders; ++i) {
    b.folders.push_back(dir / fmt::format("folder{:03}", i));
    fs::create_directories(b.folders.back());
    sql += i == 0 ? fmt::format("UPDATE folder_configs SET folder_path = '{}', auto_post_enabled = 0 WHERE id = 'f1';",
                                b.folders.back().string())
                  : fmt::format("INSERT INTO folder_configs (id, profile_id, entity_id, folder_path, display_name, "
                                "auto_post_enabled) VALUES ('f{}', 'p1', 'e1', '{}', 'Folder {}', 0);",
                                i + 1, b.folders.back().string(), i);
  }
  exec(b.p.db, sql);
  b.app = std::make_shared<AppHandle>();
  b.app->runtime = &rt;
  b.app->events = b.p.events;
  return b;
}

void write_files(const Bed& b, int per_folder, size_t size, int first = 0) {
  int n = first;
  for (const auto& folder : b.folders)
    for (int k = 0; k < per_folder; ++k, ++n)
      std::ofstream(folder / fmt::format("invoice-{:05}.pdf", n), std::ios::binary) << document(n, size);
}

// Seconds from `t0` until `want` files are done; negative when they stalled.
double until_done(const Bed& b, int64_t want, Clk::time_point t0) {
  auto last_change = Clk::now();
  int64_t seen = -1;
  for (;;) {
    const int64_t done = test::query_int(b.p.db, DONE);
    if (done >= want) return seconds_since(t0);
    if (done != seen) seen = done, last_change = Clk::now();
    if (Clk::now() - last_change > STALLED) {
      std::printf("  (stalled at %lld of %lld files)\n", static_cast<long long>(done), static_cast<long long>(want));
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

double checked(const Bed& b, int64_t want, double seconds) {
  const int64_t done = test::query_int(b.p.db, DONE);
  if (done != want) std::printf("  (%lld of %lld files done)\n", static_cast<long long>(done), static_cast<long long>(want));
  return seconds;
}

// The live watcher: every folder watched, the files written into them, until all are
// done; timed from the first file's row.
double run_watcher(Runtime& rt, Bed& b, int per_folder, size_t size) {
  auto [tx, rx] = BoundedChannel<std::string>::create(WATCHER_CHANNEL_CAPACITY);
  auto manager = std::make_unique<WatcherManager>(std::move(tx));
  auto started = std::make_shared<FirstFileClock>();
  b.app->events = started;
  PendingFileTracker tracker(STABILITY_WINDOW_MS, b.app->clock);
  rt.spawn(watcher_event_receiver(std::move(rx), tracker));
  rt.spawn(file_processing_loop(b.app, tracker, b.p.db, b.p.engine));
  for (size_t i = 0; i < b.folders.size(); ++i)
    if (auto r = manager->watch_folder(fmt::format("f{}", i + 1), b.folders[i], false); !r) {
      std::fprintf(stderr, "watch failed: %s\n", r.error().full_text().c_str());
      std::exit(1);
    }
  write_files(b, per_folder, size);
  const double all = until_done(b, static_cast<int64_t>(b.folders.size()) * per_folder, Clk::now());
  b.app->shutdown->begin();
  manager->stop_all();
  const auto first = started->first();
  return all < 0 || !first ? -1 : seconds_since(*first);
}

// A pass and its anchor, round after round.
struct Rounds {
  std::vector<double> figure, anchor, ratio;
  void add(double f, double a) {
    figure.push_back(f);
    anchor.push_back(a);
    ratio.push_back(f < 0 || a <= 0 ? -1 : f / a);
  }
};

void print_ratio(const std::string& what, const Rounds& r, const char* anchor_name) {
  const double figure = median(r.figure), anchor = median(r.anchor), ratio = median(r.ratio);
  if (figure < 0 || anchor <= 0 || ratio < 0) {
    std::printf("  %-44s: did not finish\n", what.c_str());
    return;
  }
  std::printf("  %-44s: %8.2f s, %-16s %8.2f s, ratio %5.2f (goal <= %.1f; rounds", what.c_str(), figure,
              anchor_name, anchor, ratio, GOAL);
  for (double x : r.ratio) std::printf(" %.2f", x);
  std::printf(")%s\n", ratio > GOAL ? "  OVER GOAL" : "");
}

void sync_all_against_watcher(Runtime& rt, const fs::path& work, test::FakeService& svc, int folders, int per_folder,
                              int rounds) {
  for (int ms : {0, 50}) {
    script_service(svc, std::chrono::milliseconds(ms));
    const int64_t total = int64_t{folders} * per_folder;
    Rounds r;
    for (int round = 0; round < rounds; ++round) {
      auto watched = make_bed(rt, work / fmt::format("watcher-{}-{}", ms, round), svc.base_url(), folders);
      const double watcher = run_watcher(rt, watched, per_folder, 2000);
      auto synced = make_bed(rt, work / fmt::format("sync-all-{}-{}", ms, round), svc.base_url(), folders);
      write_files(synced, per_folder, 2000);
      const auto t0 = Clk::now();
      auto done = wait(rt, sync_all(synced.p.engine, synced.p.events, rt.blocking_pool()));
      r.add(checked(synced, total, done ? seconds_since(t0) : -1), watcher);
    }
    print_ratio(fmt::format("sync_all, {} files, {} ms a call", total, ms), r, "live watcher");
    std::printf("  (%s)\n", machine_load().c_str());
  }
}

// One folder sync of folder f1 of a new bed, timed from its call.
double timed_sync(Runtime& rt, const Bed& b, int64_t want) {
  const auto t0 = Clk::now();
  auto r = wait(rt, sync_folder(b.p.engine, b.p.events, rt.blocking_pool(), "f1"));
  return checked(b, want, r ? seconds_since(t0) : -1);
}

void archive_against_loose(Runtime& rt, const fs::path& work, test::FakeService& svc, int entries, int rounds) {
  script_service(svc, std::chrono::milliseconds(0));
  std::vector<std::pair<std::string, std::string>> contents;
  for (int i = 0; i < entries; ++i) contents.emplace_back(fmt::format("invoice-{:05}.pdf", i), document(i, 20'000));
  Rounds r;
  for (int round = 0; round < rounds; ++round) {
    auto loose = make_bed(rt, work / fmt::format("loose-{}", round), svc.base_url(), 1);
    write_files(loose, entries, 20'000);
    const double loose_s = timed_sync(rt, loose, entries);
    auto zipped = make_bed(rt, work / fmt::format("zip-{}", round), svc.base_url(), 1);
    test::write_zip(zipped.folders[0] / "year.zip", contents);
    r.add(timed_sync(rt, zipped, entries), loose_s);
  }
  print_ratio(fmt::format("ZIP of {} entries, folder sync", entries), r, "same files loose");
  std::printf("  (%s)\n", machine_load().c_str());
}

// Rows a stop left 'pending' with nothing sent, one for each file of the folder.
void interrupted_rows(const Bed& b, int files) {
  std::string sql;
  for (int i = 0; i < files; ++i) {
    const auto path = b.folders[0] / fmt::format("invoice-{:05}.pdf", i);
    sql += fmt::format("INSERT INTO sync_history (folder_config_id, profile_id, entity_id, file_path, file_name, "
                       "file_hash, file_size_bytes, file_extension, classified_as, classification_confidence, "
                       "classification_source) VALUES ('f1', 'p1', 'e1', '{}', '{}', '{}', {}, 'pdf', 'ap_invoice', "
                       "0.7, 'local_heuristic');",
                       path.string(), path.filename().string(), sha256_hex(document(i, 2000)), document(i, 2000).size());
  }
  exec(b.p.db, sql);
}

void start_up_against_running(Runtime& rt, const fs::path& work, test::FakeService& svc, int files, int rounds) {
  script_service(svc, std::chrono::milliseconds(50));
  Rounds catch_up, recovery;
  for (int round = 0; round < rounds; ++round) {
    auto running = make_bed(rt, work / fmt::format("running-{}", round), svc.base_url(), 1);
    const double watcher = run_watcher(rt, running, files, 2000);

    auto caught_up = make_bed(rt, work / fmt::format("catch-up-{}", round), svc.base_url(), 1);
    write_files(caught_up, files, 2000);
    auto t0 = Clk::now();
    (void)wait(rt, sync_folders(caught_up.p.engine, caught_up.p.events, rt.blocking_pool(), {"f1"}, {}));
    catch_up.add(checked(caught_up, files, seconds_since(t0)), watcher);

    auto recovered = make_bed(rt, work / fmt::format("recovery-{}", round), svc.base_url(), 1);
    write_files(recovered, files, 2000);
    interrupted_rows(recovered, files);
    auto rows = wait(rt, recovered.p.engine->history_repo().list_interrupted_entries(NO_BANK_ACCOUNT_MESSAGE));
    if (!rows || rows->size() != static_cast<size_t>(files)) std::printf("  (the interrupted rows were not read)\n");
    t0 = Clk::now();
    rt.block_on(
        finish_interrupted_entries(recovered.app, recovered.p.engine, rows ? *rows : std::vector<InterruptedEntry>{}));
    recovery.add(checked(recovered, files, seconds_since(t0)), watcher);
  }
  print_ratio(fmt::format("start-up catch-up, {} files, 50 ms a call", files), catch_up, "while running");
  print_ratio(fmt::format("start-up recovery, {} files, 50 ms a call", files), recovery, "while running");
  std::printf("  (%s)\n", machine_load().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int folders = argc > 1 ? std::atoi(argv[1]) : 100;
  const int per_folder = argc > 2 ? std::atoi(argv[2]) : 50;
  const int entries = argc > 3 ? std::atoi(argv[3]) : 5000;
  const int recovered = argc > 4 ? std::atoi(argv[4]) : 100;
  const int rounds = argc > 5 ? std::max(1, std::atoi(argv[5])) : 3;
  spdlog::set_level(spdlog::level::warn);
  set_log_filter(*LogFilter::parse("warn"));
  test::TempDir work;
  remove_when_ended(work.path());
  std::printf("folder passes against their anchors, medians of %d alternated rounds; %s\n", rounds,
              machine_load().c_str());
  {
    Runtime rt(4, 8);
    test::FakeService svc;
    sync_all_against_watcher(rt, work.path(), svc, folders, per_folder, rounds);
    archive_against_loose(rt, work.path(), svc, entries, rounds);
    start_up_against_running(rt, work.path(), svc, recovered, rounds);
    rt.stop();
  }
  return 0;
}
