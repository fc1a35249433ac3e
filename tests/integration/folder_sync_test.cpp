#include "intake/folder_sync.h"

#include "api/api_client.h"
#include "fakes/fake_service.h"

#include "engine_fixture.h"
#include "platform/processing_window.h"
#include "util/encoding.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace quorvik {
namespace {

namespace fs = std::filesystem;

using test::write_zip;

struct FolderSync : test::EngineParts {
  fs::path inbox = dir / "inbox";

  FolderSync() {
    seed();
    fs::create_directory(inbox);
    test::exec_sql(db, "UPDATE folder_configs SET folder_path = '" + inbox.string() + "'");
  }
  // A history row that makes `content` a known document.
  void known(const std::string& content) {
    test::exec_sql(db, "INSERT INTO sync_history (folder_config_id, profile_id, entity_id, file_path, file_name, "
                       "file_hash, file_size_bytes, file_extension, status) VALUES ('f1', 'p1', 'e-p1', '/old', "
                       "'old.pdf', '" + sha256_hex(content) + "', 1, 'pdf', 'synced')");
  }
  Result<SyncResult> sync(const std::string& folder_id = "f1") {
    return test::run(sync_folder(engine, events, test::test_runtime().blocking_pool(), folder_id));
  }
};

TEST(FolderSyncCounts, EachKindOfFolderContent) {
  struct Case {
    const char* what;
    std::function<void(FolderSync&)> setup;
    SyncResult expected;  // processed, posted, queued, errors, skipped_duplicates
    uint32_t uploading_events;
    int64_t history_rows;
  };
  const std::vector<Case> cases = {
      {"a missing folder path gives zero counts after the scanning event",
       [](FolderSync& s) { fs::remove(s.inbox); }, {0, 0, 0, 0, 0}, 0, 0},
      {"an empty folder, and files that are not accepted, count nothing",
       [](FolderSync& s) {
         s.dir.write("inbox/notes.txt", "text");
         s.dir.write("inbox/.hidden.pdf", "%PDF-1.4 hidden");
         s.dir.write("inbox/download.pdf.crdownload", "%PDF-1.4 partial");
       },
       {0, 0, 0, 0, 0}, 0, 0},
      {"new documents are each processed and queued",
       [](FolderSync& s) {
         s.dir.write("inbox/a.pdf", "%PDF-1.4 a");
         s.dir.write("inbox/b.pdf", "%PDF-1.4 b");
       },
       {2, 0, 2, 0, 0}, 2, 2},
      {"documents already in the history are processed duplicates without an event",
       [](FolderSync& s) {
         s.dir.write("inbox/a.pdf", "%PDF-1.4 a");
         s.dir.write("inbox/copy of a.pdf", "%PDF-1.4 a");
         s.known("%PDF-1.4 a");
       },
       {2, 0, 0, 0, 2}, 0, 1},
      {"a file that cannot be fingerprinted is an error and not processed",
       [](FolderSync& s) {
         s.dir.write("inbox/good.pdf", "%PDF-1.4 good");
         // A regular file that cannot be read, even by root: this process's memory at
         // address 0, which is never mapped.
         fs::create_symlink("/proc/self/mem", s.inbox / "unreadable.pdf");
       },
       {1, 0, 1, 1, 0}, 1, 1},
      {"sub-folders are left out unless the folder watches them",
       [](FolderSync& s) { s.dir.write("inbox/2026/april/deep.pdf", "%PDF-1.4 deep"); }, {0, 0, 0, 0, 0}, 0, 0},
      {"a watched sub-folder's documents are taken",
       [](FolderSync& s) {
         s.dir.write("inbox/2026/april/deep.pdf", "%PDF-1.4 deep");
         test::exec_sql(s.db, "UPDATE folder_configs SET watch_subdirs = 1");
       },
       {1, 0, 1, 0, 0}, 1, 1},
      {"an archive counts once as processed and queues each unpacked document",
       [](FolderSync& s) {
         write_zip(s.inbox / "batch.ZIP", {{"x.pdf", "%PDF-1.4 x"}, {"y.pdf", "%PDF-1.4 y"}, {"z.pdf", "%PDF-1.4 a"}});
         s.dir.write("inbox/a.pdf", "%PDF-1.4 a");
         s.known("%PDF-1.4 a");
       },
       // a.pdf is a duplicate; inside the archive z.pdf is one too, which is not counted.
       {2, 0, 2, 0, 1}, 1, 3},
      {"an archive that cannot be unpacked is processed and counted as an error",
       [](FolderSync& s) { s.dir.write("inbox/broken.zip", "%PDF-1.4 named like an archive"); }, {1, 0, 0, 1, 0}, 1,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FolderSync s;
    c.setup(s);
    auto r = s.sync();
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(r->processed, c.expected.processed);
    EXPECT_EQ(r->posted, 0u);
    EXPECT_EQ(r->queued, c.expected.queued);
    EXPECT_EQ(r->errors, c.expected.errors);
    EXPECT_EQ(r->skipped_duplicates, c.expected.skipped_duplicates);
    EXPECT_EQ(test::query_int(s.db, "SELECT COUNT(*) FROM sync_history"), c.history_rows);

    auto progress = s.events->events();
    std::erase_if(progress, [](const auto& e) { return e.name != SYNC_PROGRESS_EVENT; });
    ASSERT_EQ(progress.size(), 1 + c.uploading_events);
    EXPECT_EQ(progress.front().payload_json,
              R"({"folder_id":"f1","phase":"scanning","current_file":null,"processed":0,"total":0,)"
              R"("auto_posted":0,"queued":0,"errors":0})");
    if (c.uploading_events > 0) {
      // The last event carries the final counts.
      auto last = progress.back().payload();
      EXPECT_EQ(last["phase"], "uploading");
      EXPECT_EQ(last["processed"], r->processed);
      EXPECT_EQ(last["queued"], r->queued);
      EXPECT_EQ(last["errors"], r->errors);
      EXPECT_EQ(last["auto_posted"], 0);
    }
  }
}

// 20,000 entries, past the old cap: the archive is unpacked whole and every document in
// it is taken (the notes beside them are unpacked and passed over, which keeps the
// test's share of per-file processing small).
TEST(FolderSyncCounts, AnArchiveOfTwentyThousandEntriesIsTakenWhole) {
  FolderSync s;
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 20000; ++i) {
    const bool document = i % 100 == 0;
    entries.emplace_back((document ? "d" : "n") + std::to_string(i) + (document ? ".pdf" : ".txt"),
                         "%PDF-1.4 " + std::to_string(i));
  }
  write_zip(s.inbox / "year.zip", entries);
  auto r = s.sync();
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->processed, 1u);
  EXPECT_EQ(r->queued, 200u);
  EXPECT_EQ(r->errors, 0u);
  EXPECT_EQ(test::query_int(s.db, "SELECT COUNT(*) FROM sync_history"), 200);
  EXPECT_EQ(s.api->count("upload_and_extract"), 200u);
}

// The service refuses a file for its size: later passes, a restart's among them, leave
// that file unread while it stays as it was, and take it once it is saved anew.
TEST(FolderSyncCounts, AFileRefusedForItsSizeIsLeftUntilItChanges) {
  FolderSync s;
  test::FakeService svc;
  const std::string upload_path = "/api/v1/ap/invoices/upload-and-extract";
  svc.set_reply("POST", upload_path, {413, R"({"message":"file too large"})"});
  test::exec_sql(s.db, "UPDATE profiles SET quorvik_url = '" + svc.base_url() + "'");
  auto uploads = [&] {
    size_t n = 0;
    for (const auto& r : svc.requests()) n += r.path == upload_path ? 1 : 0;
    return n;
  };
  // Each pass through an engine of its own over the same database, as after a restart.
  auto pass = [&] {
    std::shared_ptr<ApiClient> api = *HttpApiClient::create(test::test_runtime().network_pool());
    auto engine = std::make_shared<SyncEngine>(s.db, api, s.auth, s.queue, s.breaker, s.clock, nullptr, s.dir.path());
    return test::run(sync_folder(engine, s.events, test::test_runtime().blocking_pool(), "f1"));
  };
  const fs::path big = s.dir.write("inbox/big.pdf", "%PDF-1.4 big");
  s.dir.write("inbox/other.pdf", "%PDF-1.4 other");
  ASSERT_TRUE(pass());
  ASSERT_EQ(uploads(), 2u);
  EXPECT_EQ(test::query_text(s.db, "SELECT error_message || '|' || error_code FROM sync_history WHERE file_name = "
                                   "'big.pdf'"),
            fmt::format(fmt::runtime(REFUSED_FOR_SIZE_MESSAGE), "Quorvik server error: HTTP 413", "0.0 MiB") + "|413");

  // The other file, refused the same way, is made smaller: it is read and sent again.
  s.dir.write("inbox/other.pdf", "%PDF-1.4");
  auto again = pass();
  ASSERT_TRUE(again);
  EXPECT_EQ(uploads(), 3u) << "only the changed file goes out";
  EXPECT_EQ(again->processed, 2u);
  EXPECT_EQ(again->skipped_duplicates, 1u);
  EXPECT_EQ(test::query_int(s.db, "SELECT COUNT(*) FROM sync_history WHERE file_name = 'big.pdf'"), 1);

  // Saved anew, same bytes: taken again.
  fs::last_write_time(big, fs::last_write_time(big) + std::chrono::seconds(5));
  ASSERT_TRUE(pass());
  EXPECT_EQ(uploads(), 4u);
  EXPECT_EQ(test::query_int(s.db, "SELECT COUNT(*) FROM sync_history WHERE file_name = 'big.pdf'"), 2);
}

TEST(FolderSyncCounts, UnknownOrInactiveFolderFailsWithoutAnEvent) {
  FolderSync s;
  for (const char* id : {"no-such-folder", "f1"}) {
    SCOPED_TRACE(id);
    if (std::string(id) == "f1") test::exec_sql(s.db, "UPDATE folder_configs SET is_active = 0");
    auto r = s.sync(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt::format("{}", r.error()), "Folder not found or not active");
  }
  EXPECT_TRUE(s.events->events().empty());
}

TEST(FolderSyncCounts, ProgressEventNamesTheFileAndTheTotal) {
  FolderSync s;
  s.dir.write("inbox/only.pdf", "%PDF-1.4 only");
  ASSERT_TRUE(s.sync());
  const auto progress = s.events->payloads(SYNC_PROGRESS_EVENT);
  ASSERT_EQ(progress.size(), 2u);
  const auto uploading = s.events->events().back();
  EXPECT_EQ(uploading.name, SYNC_PROGRESS_EVENT);
  EXPECT_EQ(uploading.payload_json,
            R"({"folder_id":"f1","phase":"uploading","current_file":"only.pdf","processed":1,"total":1,)"
            R"("auto_posted":0,"queued":1,"errors":0})");
  // Processing the file told the page about it before the progress event.
  EXPECT_EQ(s.events->names().front(), SYNC_PROGRESS_EVENT);
  EXPECT_EQ(s.events->names()[1], "file-detected");
}

// Many files, duplicates and archives in one pass, worked on side by side: every file is
// counted once, each document goes out once, the events' counts only grow, and the pass's
// last event, the last the page hears of it, carries its final counts.
TEST(FolderSyncCounts, AWidePassCountsEachFileOnceAndEndsOnItsFinalCounts) {
  FolderSync s;
  constexpr uint32_t NEW = 150, KNOWN = 30, ARCHIVES = 10;
  for (uint32_t i = 0; i < NEW; ++i) s.dir.write(fmt::format("inbox/new-{:03}.pdf", i), fmt::format("%PDF-1.4 new {}", i));
  for (uint32_t i = 0; i < KNOWN; ++i) {
    const auto content = fmt::format("%PDF-1.4 known {}", i);
    s.dir.write(fmt::format("inbox/known-{:03}.pdf", i), content);
    s.known(content);
  }
  for (uint32_t i = 0; i < ARCHIVES; ++i)
    write_zip(s.inbox / fmt::format("batch-{}.zip", i),
              {{"x.pdf", fmt::format("%PDF-1.4 x {}", i)}, {"y.pdf", fmt::format("%PDF-1.4 y {}", i)}});
  auto r = s.sync();
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->processed, NEW + KNOWN + ARCHIVES);
  EXPECT_EQ(r->queued, NEW + 2 * ARCHIVES);
  EXPECT_EQ(r->errors, 0u);
  EXPECT_EQ(r->skipped_duplicates, KNOWN);
  EXPECT_EQ(test::query_int(s.db, "SELECT COUNT(*) FROM sync_history"), KNOWN + NEW + 2 * ARCHIVES);
  std::set<std::string> sent;
  for (const auto& call : s.api->calls("upload_and_extract")) sent.insert(call.argument);
  EXPECT_EQ(sent.size(), NEW + 2 * ARCHIVES);
  EXPECT_EQ(s.api->count("upload_and_extract"), NEW + 2 * ARCHIVES);
  EXPECT_LE(s.engine->window().most_in_flight(), FILES_IN_FLIGHT);

  const auto all = s.events->events();
  std::vector<Json> uploading;
  for (const auto& e : all)
    if (e.name == SYNC_PROGRESS_EVENT && e.payload()["phase"] == "uploading") uploading.push_back(e.payload());
  // One for each document and archive, and the final counts once more when a duplicate
  // ended last.
  ASSERT_GE(uploading.size(), NEW + ARCHIVES);
  ASSERT_LE(uploading.size(), NEW + ARCHIVES + 1);
  for (size_t i = 0; i < uploading.size(); ++i) {
    EXPECT_EQ(uploading[i]["total"], NEW + KNOWN + ARCHIVES);
    if (i > 0) {
      EXPECT_GE(uploading[i]["processed"], uploading[i - 1]["processed"]);
    }
  }
  ASSERT_EQ(all.back().name, SYNC_PROGRESS_EVENT);
  EXPECT_EQ(all.back().payload(), uploading.back());
  EXPECT_EQ(uploading.back()["processed"], r->processed);
  EXPECT_EQ(uploading.back()["queued"], r->queued);
  EXPECT_EQ(uploading.back()["errors"], r->errors);
}

}  // namespace
}  // namespace quorvik
