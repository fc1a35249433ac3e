// Folder passes against the live watcher, through the real pipeline (watcher, processing
// window, process_file, encrypted database) and the fake service over HTTP on 127.0.0.1;
// each figure is printed beside its anchor, measured in the same run, and marked when it
// is over its goal.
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

#include "bench_support.h"
#include "fakes/fake_service.h"
#include "intake/folder_sync.h"
#include "shell/startup.h"
#include "support/db_helpers.h"
#include "util/encoding.h"
#include "util/log.h"

#include <fmt/format.h>

#include <cstdlib>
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

// The live watcher: every folder watched, the files written into them, until all are done.
double run_watcher(Runtime& rt, Bed& b, int per_folder, size_t size) {
  auto [tx, rx] = BoundedChannel<std::string>::create(WATCHER_CHANNEL_CAPACITY);
  auto manager = std::make_unique<WatcherManager>(std::move(tx));
  PendingFileTracker tracker(STABILITY_WINDOW_MS, b.app->clock);
  rt.spawn(watcher_event_receiver(std::move(rx), tracker));
  rt.spawn(file_processing_loop(b.app, tracker, b.p.db, b.p.engine));
  for (size_t i = 0; i < b.folders.size(); ++i)
    if (auto r = manager->watch_folder(fmt::format("f{}", i + 1), b.folders[i], false); !r) {
      std::fprintf(stderr, "watch failed: %s\n", r.error().full_text().c_str());
      std::exit(1);
    }
  const auto t0 = Clk::now();
  write_files(b, per_folder, size);
  const double s = until_done(b, static_cast<int64_t>(b.folders.size()) * per_folder, t0);
  b.app->shutdown->begin();
  manager->stop_all();
  return s;
}

void print_ratio(const char* what, double figure, const char* anchor_name, double anchor) {
  if (figure < 0 || anchor <= 0) {
    std::printf("  %-44s: did not finish\n", what);
    return;
  }
  const double ratio = figure / anchor;
  std::printf("  %-44s: %8.2f s, %-26s %8.2f s, ratio %5.2f (goal <= %.1f)%s\n", what, figure, anchor_name, anchor,
              ratio, GOAL, ratio > GOAL ? "  OVER GOAL" : "");
}

void sync_all_against_watcher(Runtime& rt, const fs::path& work, test::FakeService& svc, int folders, int per_folder) {
  for (int ms : {0, 50}) {
    script_service(svc, std::chrono::milliseconds(ms));
    const int64_t total = int64_t{folders} * per_folder;
    auto watched = make_bed(rt, work / fmt::format("watcher-{}", ms), svc.base_url(), folders);
    const double watcher = run_watcher(rt, watched, per_folder, 2000);
    auto synced = make_bed(rt, work / fmt::format("sync-all-{}", ms), svc.base_url(), folders);
    write_files(synced, per_folder, 2000);
    const auto t0 = Clk::now();
    auto r = wait(rt, sync_all(synced.p.engine, synced.p.events, rt.blocking_pool()));
    const double all = checked(synced, total, r ? seconds_since(t0) : -1);
    print_ratio(fmt::format("sync_all, {} files, {} ms a call", total, ms).c_str(), all, "live watcher", watcher);
    std::printf("  (%s)\n", machine_load().c_str());
  }
}

void archive_against_loose(Runtime& rt, const fs::path& work, test::FakeService& svc, int entries) {
  script_service(svc, std::chrono::milliseconds(0));
  auto loose = make_bed(rt, work / "loose", svc.base_url(), 1);
  write_files(loose, entries, 20'000);
  auto t0 = Clk::now();
  auto r = wait(rt, sync_folder(loose.p.engine, loose.p.events, rt.blocking_pool(), "f1"));
  const double loose_s = checked(loose, entries, r ? seconds_since(t0) : -1);

  auto zipped = make_bed(rt, work / "zip", svc.base_url(), 1);
  std::vector<std::pair<std::string, std::string>> contents;
  for (int i = 0; i < entries; ++i) contents.emplace_back(fmt::format("invoice-{:05}.pdf", i), document(i, 20'000));
  test::write_zip(zipped.folders[0] / "year.zip", contents);
  contents.clear();
  t0 = Clk::now();
  r = wait(rt, sync_folder(zipped.p.engine, zipped.p.events, rt.blocking_pool(), "f1"));
  const double zip_s = checked(zipped, entries, r ? seconds_since(t0) : -1);
  print_ratio(fmt::format("ZIP of {} entries, folder sync", entries).c_str(), zip_s, "same files loose", loose_s);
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

void start_up_against_running(Runtime& rt, const fs::path& work, test::FakeService& svc, int files) {
  script_service(svc, std::chrono::milliseconds(50));
  auto running = make_bed(rt, work / "running", svc.base_url(), 1);
  const double watcher = run_watcher(rt, running, files, 2000);

  auto caught_up = make_bed(rt, work / "catch-up", svc.base_url(), 1);
  write_files(caught_up, files, 2000);
  auto t0 = Clk::now();
  (void)wait(rt, sync_folders(caught_up.p.engine, caught_up.p.events, rt.blocking_pool(), {"f1"}, {}));
  const double catch_up = checked(caught_up, files, seconds_since(t0));

  auto recovered = make_bed(rt, work / "recovery", svc.base_url(), 1);
  write_files(recovered, files, 2000);
  interrupted_rows(recovered, files);
  auto rows = wait(rt, recovered.p.engine->history_repo().list_interrupted_entries(NO_BANK_ACCOUNT_MESSAGE));
  if (!rows || rows->size() != static_cast<size_t>(files)) std::printf("  (the interrupted rows were not read)\n");
  t0 = Clk::now();
  rt.block_on(finish_interrupted_entries(recovered.app, recovered.p.engine, rows ? *rows : std::vector<InterruptedEntry>{}));
  const double recovery = checked(recovered, files, seconds_since(t0));

  print_ratio(fmt::format("start-up catch-up, {} files, 50 ms a call", files).c_str(), catch_up, "while running",
              watcher);
  print_ratio(fmt::format("start-up recovery, {} files, 50 ms a call", files).c_str(), recovery, "while running",
              watcher);
  std::printf("  (%s)\n", machine_load().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int folders = argc > 1 ? std::atoi(argv[1]) : 100;
  const int per_folder = argc > 2 ? std::atoi(argv[2]) : 50;
  const int entries = argc > 3 ? std::atoi(argv[3]) : 5000;
  const int recovered = argc > 4 ? std::atoi(argv[4]) : 100;
  spdlog::set_level(spdlog::level::warn);
  set_log_filter(*LogFilter::parse("warn"));
  test::TempDir work;
  remove_when_ended(work.path());
  std::printf("folder passes against their anchors; %s\n", machine_load().c_str());
  {
    Runtime rt(4, 8);
    test::FakeService svc;
    sync_all_against_watcher(rt, work.path(), svc, folders, per_folder);
    archive_against_loose(rt, work.path(), svc, entries);
    start_up_against_running(rt, work.path(), svc, recovered);
    rt.stop();
  }
  return 0;
}
