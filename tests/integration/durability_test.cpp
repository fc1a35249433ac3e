// A user's decisions and a file's own bytes against late results, outages and rewritten
// files: the real engine over a real database, the fake service on 127.0.0.1, and the
// commands the page calls.

#include "api/circuit_breaker.h"
#include "db/folder_repository.h"
#include "command_fixture.h"
#include "pipeline/offline_queue.h"
#include "pipeline/spool.h"
#include "shell/startup.h"
#include "pipeline/sync_engine.h"
#include "util/encoding.h"
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace quorvik {
namespace {

using namespace test;
namespace fs = std::filesystem;

const std::string UPLOAD = "/api/v1/ap/invoices/upload-and-extract";
const std::string CLASSIFIED = R"({"document_type":"ap_invoice","confidence":0.95})";
// Approved by every rule of the folder once the vendor is known: auto-posting would follow.
const std::string EXTRACTED =
    R"({"status":"draft_created","documentId":"d1","apInvoiceId":"inv-1","fields":[],"overall_confidence":0.97,)"
    R"("vendor_name":"Acme Supplies","amount":1000.0,"invoice_date":"2026-03-01","invoice_number":"INV-1"})";
const std::string POSTED = R"({"entryId":"je-1","entryUrl":"https://app.example/je-1"})";

void write_file(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

struct Durability : CommandFixture {
  using CommandFixture::call;
  using CommandFixture::db;
  std::string profile, entity, folder;
  fs::path inbox;

  void SetUp() override {
    CommandFixture::SetUp();
    inbox = dir.path() / "inbox";
    fs::create_directories(inbox);
    std::tie(profile, entity) = connect();
    folder = add_folder(profile, entity, inbox.string(), Json{{"watch_mode", "scheduled"}});
    exec_sql(db, fmt::format("INSERT INTO vendor_averages (id, profile_id, entity_id, vendor_name_normalized, "
                             "invoice_count, total_amount, average_amount, updated_at) VALUES ('va', '{}', '{}', "
                             "'acme supplies', 1, 900, 900, 'x')",
                             profile, entity));
    svc.set_reply("POST", "/api/v1/documents/classify", {200, CLASSIFIED});
    svc.set_reply("POST", UPLOAD, {200, EXTRACTED});
    svc.set_reply("POST", "/api/v1/ap/invoices/inv-1/auto-post", {200, POSTED});
  }

  // The uploads the fake received, by the content of their file part.
  std::map<std::string, int> uploaded() const {
    std::map<std::string, int> out;
    for (const auto& r : svc.requests())
      if (r.path == UPLOAD)
        if (auto part = r.part("file")) ++out[part->content];
    return out;
  }
  size_t requests_to(const std::string& suffix) const {
    size_t n = 0;
    for (const auto& r : svc.requests()) n += r.path.size() >= suffix.size() && r.path.ends_with(suffix);
    return n;
  }
  void sync() { ASSERT_TRUE(call("sync_folder", Json{{"folderId", folder}}).ok); }
  void go_offline() {
    for (int i = 0; i < 3; ++i) state->circuit_breaker->record_failure();
  }
  void drain() {
    state->circuit_breaker->record_success();
    run(drain_offline_queue_once(app, state->circuit_breaker, state->offline_queue, state->sync_engine));
  }
  // A file handed to process_file as if fingerprinted with `content`.
  FileToProcess to_process(const fs::path& path, const std::string& content) const {
    FileToProcess file;
    file.folder_id = folder;
    file.file_path = path;
    file.file_name = path.filename().string();
    file.file_hash = sha256_hex(content);
    file.file_extension = "pdf";
    file.classification = LocalClassification{"ap_invoice", 0.9, "local_heuristic", "test"};
    return file;
  }
  std::string only_entry() { return query_text(db, "SELECT id FROM sync_history").value_or(""); }
  std::string row(const std::string& columns, const std::string& where = "1") {
    return query_text(db, "SELECT " + columns + " FROM sync_history WHERE " + where).value_or("<none>");
  }
  size_t spool_slots() const {
    std::error_code ec;
    size_t n = 0;
    for (fs::directory_iterator it(dir.path() / "spool", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }
};

// A decision made while the file's upload is on its way, then the late extraction.
TEST_F(Durability, ADecisionMadeDuringTheUploadStandsAgainstTheLateResult) {
  struct Case {
    const char* name;
    std::function<void(Durability&)> decide;  // runs while the service holds the upload
    const char* status;                        // the row afterwards
  };
  const std::vector<Case> cases = {
      {"rejected by the user", [](Durability& t) {
         auto a = t.call("reject_entry", Json{{"entryId", t.only_entry()}, {"reason", "duplicate"}});
         EXPECT_TRUE(a.ok) << a.error;
       }, "rejected|duplicate"},
      {"approved in the workspace",
       [](Durability& t) { exec_sql(t.db, "UPDATE sync_history SET status = 'approved'"); }, "approved|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec_sql(db, "DELETE FROM sync_history");
    svc.clear_requests();
    emitter->clear();
    write_file(inbox / "held.pdf", std::string("%PDF-1.4 invoice held ") + c.name);
    svc.set_handler("POST", UPLOAD, [&](const RecordedRequest&) {
      c.decide(*this);
      return FakeReply{200, EXTRACTED};
    });
    sync();
    EXPECT_EQ(row("status || '|' || COALESCE(rejection_reason, '')"), c.status);
    EXPECT_EQ(row("COALESCE(extraction_completed_at, 'none')"), "none") << "the late result is not stored";
    EXPECT_EQ(requests_to("/auto-post"), 0u) << "nothing is posted for a decided entry";
    EXPECT_EQ(uploaded().size(), 1u);
    EXPECT_TRUE(emitter->payloads("entry-updated").empty());
    fs::remove(inbox / "held.pdf");
  }
}

TEST_F(Durability, AParkedEntryRejectedBeforeTheDrainIsNeverSent) {
  LogCapture logs(spdlog::level::info);
  go_offline();
  write_file(inbox / "parked.pdf", "%PDF-1.4 parked then rejected");
  sync();
  ASSERT_EQ(query_int(db, "SELECT COUNT(*) FROM offline_queue"), 1);
  ASSERT_EQ(spool_slots(), 1u);
  ASSERT_TRUE(call("reject_entry", Json{{"entryId", only_entry()}, {"reason", "not ours"}}).ok);

  drain();
  EXPECT_TRUE(uploaded().empty());
  EXPECT_EQ(requests_to("/auto-post"), 0u);
  EXPECT_EQ(row("status || '|' || rejection_reason"), "rejected|not ours");
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM offline_queue"), 0);
  EXPECT_EQ(spool_slots(), 0u) << "the parked copy goes with its item";
  EXPECT_TRUE(logs.contains("is rejected; the parked file is dropped")) << logs.joined();
}

// A link in the folder is the document it names: parked while the service is away like any
// other file, as a copy of the bytes it was fingerprinted with, and sent once it is back.
TEST_F(Durability, ALinkedDocumentIsParkedAndSentLikeAnyOther) {
  const auto target = dir.path() / "elsewhere" / "invoice.pdf";
  fs::create_directories(target.parent_path());
  write_file(target, "%PDF-1.4 reached through a link");
  fs::create_symlink(target, inbox / "linked.pdf");
  go_offline();
  sync();
  EXPECT_EQ(row("status || '|' || COALESCE(error_message, '')"), "pending|");
  ASSERT_EQ(query_int(db, "SELECT COUNT(*) FROM offline_queue"), 1);
  ASSERT_EQ(spool_slots(), 1u);

  drain();
  EXPECT_EQ(uploaded(), (std::map<std::string, int>{{"%PDF-1.4 reached through a link", 1}}));
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM offline_queue"), 0);
  EXPECT_TRUE(fs::exists(target)) << "the document itself is left as it was";
}

// What waits in the queue is the fingerprinted bytes, whatever becomes of the name.
TEST_F(Durability, ParkedFilesKeepTheirBytesAndTheirNames) {
  go_offline();
  // A scanner's fixed name, rewritten while the service is away.
  write_file(inbox / "scan.pdf", "%PDF-1.4 day one");
  sync();
  write_file(inbox / "scan.pdf", "%PDF-1.4 day two");
  sync();
  // A name that is not UTF-8 (a legacy code page): taken in by the scan all the same, and
  // recorded as "unknown".
  const fs::path odd = inbox / std::string("bill-\xff\xfe.pdf");
  write_file(odd, "%PDF-1.4 odd name");
  sync();
  ASSERT_EQ(query_int(db, "SELECT COUNT(*) FROM offline_queue"), 3);
  const auto parked = query_text(db, "SELECT file_path FROM offline_queue WHERE file_name = 'unknown'");
  ASSERT_TRUE(parked);
  EXPECT_TRUE(is_valid_utf8(*parked));
  EXPECT_EQ(fs::path(*parked).filename().string(), "bill-\uFFFD\uFFFD.pdf");
  EXPECT_EQ(read_file(*parked), "%PDF-1.4 odd name");

  drain();
  EXPECT_EQ(uploaded(), (std::map<std::string, int>{
                            {"%PDF-1.4 day one", 1}, {"%PDF-1.4 day two", 1}, {"%PDF-1.4 odd name", 1}}));
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM offline_queue"), 0);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sync_history WHERE status = 'pending' AND extraction_completed_at "
                          "IS NULL"),
            0);
  EXPECT_EQ(spool_slots(), 0u);
  // The drain sent each once: a second pass has nothing left.
  drain();
  EXPECT_EQ(uploaded().size(), 3u);
}

// A fingerprint that no longer matches the file when it is parked: nothing is parked
// under it; the row says why, and the new content comes as a new file.
TEST_F(Durability, AFileRewrittenBeforeItIsParkedIsNotParkedUnderItsOldFingerprint) {
  go_offline();
  write_file(inbox / "scan.pdf", "%PDF-1.4 the new content");
  auto r = run(state->sync_engine->process_file(app->events, to_process(inbox / "scan.pdf", "%PDF-1.4 the old content")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, SPOOL_CHANGED_MESSAGE);
  EXPECT_EQ(row("status || '|' || error_message"), std::string("error|") + SPOOL_CHANGED_MESSAGE);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM offline_queue"), 0);
  EXPECT_EQ(spool_slots(), 0u);
  // An 'error' row is no duplicate: the file's next sync takes the new content.
  state->circuit_breaker->record_success();
  sync();
  EXPECT_EQ(uploaded(), (std::map<std::string, int>{{"%PDF-1.4 the new content", 1}}));
}

// The drain's retry after a crash: a parked file that reached the service whole but whose
// reply never came is not sent again; the row tells the user.
TEST_F(Durability, AParkedFileSentOnceIsNotSentAgain) {
  go_offline();
  write_file(inbox / "sent.pdf", "%PDF-1.4 sent before the crash");
  sync();
  exec_sql(db, "UPDATE sync_history SET uploaded_at = '2026-04-01T09:00:00+00:00', delivered_at = "
               "'2026-04-01T09:00:01+00:00'");
  drain();
  EXPECT_TRUE(uploaded().empty());
  EXPECT_EQ(row("status || '|' || error_message"), std::string("error|") + UPLOAD_REPLY_LOST_MESSAGE);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM offline_queue"), 0);
  EXPECT_EQ(spool_slots(), 0u);
}

// A parked file whose folder the user removes, keeping its history: nothing can send it
// any more, so its row says so at once (not 'pending' for every later start to fail on),
// and its queue item and spool copy go with the folder.
TEST_F(Durability, AParkedFileOfARemovedFolderIsMarkedInTheSameStep) {
  go_offline();
  write_file(inbox / "parked.pdf", "%PDF-1.4 parked, then its folder went");
  sync();
  ASSERT_EQ(query_int(db, "SELECT COUNT(*) FROM offline_queue"), 1);
  ASSERT_EQ(spool_slots(), 1u);
  // A row the user still has to review stays as it is.
  exec_sql(db, fmt::format("INSERT INTO sync_history (id, folder_config_id, profile_id, entity_id, file_path, "
                           "file_name, file_hash, file_size_bytes, file_extension, status, detected_at, created_at, "
                           "extraction_completed_at) VALUES ('review', '{}', '{}', '{}', 'x', 'review.pdf', 'h', 1, "
                           "'pdf', 'pending', 't', 't', 't')",
                           folder, profile, entity));

  ASSERT_TRUE(call("remove_folder", Json{{"folderId", folder}, {"clearHistory", false}}).ok);
  EXPECT_EQ(row("status || '|' || error_message", "file_name = 'parked.pdf'"),
            std::string("error|") + FOLDER_REMOVED_MESSAGE);
  EXPECT_EQ(emitter->payloads("entry-updated"),
            (std::vector<Json>{Json{{"entry_id", row("id", "file_name = 'parked.pdf'")},
                                    {"error_message", FOLDER_REMOVED_MESSAGE},
                                    {"file_name", "parked.pdf"},
                                    {"status", "error"}}}))
      << "the page is told of the row the removal ended";
  EXPECT_EQ(row("status || '|' || COALESCE(error_message, '')", "id = 'review'"), "pending|");
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM offline_queue"), 0);
  EXPECT_EQ(spool_slots(), 0u);
  drain();
  EXPECT_TRUE(uploaded().empty());
}

// The folder removed (history kept) while one of its uploads is on the wire, which is then
// refused for an expired key: the file would be parked for the key's return, but nothing
// would ever route it again. Its row ends at once, and neither a queue item nor a spool
// copy is left.
TEST_F(Durability, AnUploadInFlightWhenItsFolderGoesEndsWithTheFolder) {
  LogCapture logs(spdlog::level::info);
  write_file(inbox / "held.pdf", "%PDF-1.4 invoice in flight when its folder goes");
  svc.set_handler("POST", UPLOAD, [&](const RecordedRequest&) {
    auto removed = call("remove_folder", Json{{"folderId", folder}, {"clearHistory", false}});
    EXPECT_TRUE(removed.ok) << removed.error;
    return FakeReply{401, R"({"detail":"expired"})"};
  });
  sync();
  EXPECT_EQ(row("status || '|' || error_message"), std::string("error|") + FOLDER_REMOVED_MESSAGE);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM offline_queue"), 0);
  EXPECT_EQ(spool_slots(), 0u);
  EXPECT_FALSE(logs.contains("Failed to get folder routing")) << logs.joined();
}

// The folder removed (history kept) while one of its files is on the wire, on the first
// pass or as the drain's retry of a parked file: whatever the service answers, the row
// ends there and the page is told, so no row is left 'pending' with nothing that could
// ever route it (every later start would fail on its folder).
TEST_F(Durability, EveryRowOfAFolderRemovedWhileItsFileIsOnTheWireEnds) {
  struct Case {
    const char* name;
    bool parked_first;  // the upload on the wire is the drain's retry
    FakeReply reply;
    Json told;  // the "entry-updated" beside its entry_id
  };
  const Json review{{"needs_review", true}, {"reasons", "[]"}, {"status", "pending"}};
  const Json ended{{"error_message", FOLDER_REMOVED_MESSAGE}, {"file_name", "held.pdf"}, {"status", "error"}};
  const std::vector<Case> cases = {
      {"first pass, extracted", false, {200, EXTRACTED}, review},
      {"first pass, the key expired", false, {401, R"({"detail":"expired"})"}, ended},
      {"drain's retry, extracted", true, {200, EXTRACTED}, review},
      {"drain's retry, the key expired", true, {401, R"({"detail":"expired"})"}, ended},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs(spdlog::level::info);
    exec_sql(db, "DELETE FROM sync_history; DELETE FROM offline_queue; DELETE FROM folder_configs;");
    folder = add_folder(profile, entity, inbox.string(), Json{{"watch_mode", "scheduled"}});
    svc.set_handler("POST", UPLOAD, [](const RecordedRequest&) { return FakeReply{500, "not yet"}; });
    write_file(inbox / "held.pdf", std::string("%PDF-1.4 on the wire when its folder goes: ") + c.name);
    if (c.parked_first) {
      go_offline();
      sync();
      ASSERT_EQ(query_int(db, "SELECT COUNT(*) FROM offline_queue"), 1);
    }
    emitter->clear();
    svc.set_handler("POST", UPLOAD, [&](const RecordedRequest&) {
      auto removed = call("remove_folder", Json{{"folderId", folder}, {"clearHistory", false}});
      EXPECT_TRUE(removed.ok) << removed.error;
      return c.reply;
    });
    if (c.parked_first) drain();
    else sync();

    Json told = c.told;
    told["entry_id"] = only_entry();
    EXPECT_EQ(emitter->payloads("entry-updated"), std::vector<Json>{told});
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sync_history WHERE status = 'pending' AND extraction_completed_at "
                            "IS NULL"),
              0)
        << row("status || '|' || COALESCE(error_message, '')");
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM offline_queue"), 0);
    EXPECT_EQ(spool_slots(), 0u);
    EXPECT_FALSE(logs.contains("Failed to get folder")) << logs.joined();
    fs::remove(inbox / "held.pdf");
  }
}

// A copy that would not fit beside what the database needs is refused before its first
// byte, so a huge file never fills the disk; the row tells the user why.
TEST_F(Durability, AFileIsParkedOnlyWhenItsCopyFitsOnTheDisk) {
  struct Case {
    const char* what;
    uint64_t free;
    bool parked;
  };
  for (const auto& c : {Case{"no room", SPOOL_SPACE_RESERVE, false}, Case{"room", uint64_t{1} << 40, true}}) {
    SCOPED_TRACE(c.what);
    exec_sql(db, "DELETE FROM sync_history; DELETE FROM offline_queue;");
    int asked = 0;
    state->offline_queue = std::make_shared<OfflineQueue>(db, system_clock(), dir.path() / "spool",
                                                          [&](int) -> Result<uint64_t> {
                                                            ++asked;
                                                            return c.free;
                                                          });
    state->sync_engine = std::make_shared<SyncEngine>(db, state->api_client, state->auth_provider,
                                                      state->offline_queue, state->circuit_breaker);
    go_offline();
    const std::string content = fmt::format("%PDF-1.4 parked with {}", c.what);
    write_file(inbox / "big.pdf", content);
    auto r = run(state->sync_engine->process_file(app->events, to_process(inbox / "big.pdf", content)));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM offline_queue"), c.parked ? 1 : 0);
    EXPECT_EQ(spool_slots(), c.parked ? 1u : 0u);
    if (c.parked) {
      EXPECT_TRUE(r) << r.error().message;
      EXPECT_EQ(row("status"), "pending");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, SPOOL_NO_SPACE_MESSAGE);
      EXPECT_EQ(row("status || '|' || error_message"), std::string("error|") + SPOOL_NO_SPACE_MESSAGE);
    }
  }
}

}  // namespace
}  // namespace quorvik
