// Who failed decides what becomes of an upload whose reply never came: the real service
// client over loopback against a raw service that resets, restarts, stalls or cuts its
// reply, and the row, its flag, its message, the offline queue and the page's events
// afterwards. The service counts a document only for a request it read whole.

#include "api/api_client.h"
#include "api/auth.h"
#include "api/circuit_breaker.h"
#include "pipeline/dedup.h"
#include "fakes/raw_http_server.h"
#include "fakes/recording_emitter.h"
#include "pipeline/offline_queue.h"
#include "pipeline_fixture.h"
#include "platform/http_client.h"
#include "shell/startup.h"
#include "pipeline/sync_engine.h"
#include "util/encoding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

namespace quorvik {
namespace {

using namespace std::chrono_literals;

const std::string EXTRACTED =
    R"({"status":"draft_created","documentId":"d1","apInvoiceId":"inv-1","fields":[],"overall_confidence":0.9,)"
    R"("vendor_name":"Acme Supplies","amount":1180.0})";
const std::string UPLOAD_PATH = "/api/v1/ap/invoices/upload-and-extract";
const std::string CLASSIFY_PATH = "/api/v1/documents/classify";
const std::string CLASSIFIED = R"({"document_type":"ap_invoice","confidence":0.95})";

struct Parts {
  test::TempDir dir;
  DatabasePtr db = test::make_test_database(dir.path());
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>(test::fixed_time());
  std::shared_ptr<OfflineQueue> queue = std::make_shared<OfflineQueue>(db, clock, dir.path() / "spool");
  std::shared_ptr<CircuitBreaker> breaker = std::make_shared<CircuitBreaker>();
  std::shared_ptr<SecureDbAuthProvider> auth = std::make_shared<SecureDbAuthProvider>(db);
  std::atomic<bool> stopping{false};
  std::shared_ptr<ApiClient> api;
  std::shared_ptr<SyncEngine> engine;
  std::shared_ptr<test::RecordingEmitter> events = std::make_shared<test::RecordingEmitter>();
  std::shared_ptr<AppHandle> app = std::make_shared<AppHandle>();
  test::RawHttpServer service;

  explicit Parts(ApiTimeouts timeouts = {}) {
    app->runtime = &test::test_runtime();
    app->events = events;
    app->clock = clock;
    api = *HttpApiClient::create(test::test_runtime().network_pool(), timeouts, [this] { return stopping.load(); });
    engine = std::make_shared<SyncEngine>(db, api, auth, queue, breaker, clock);
    test::seed_profile_and_folder(db, dir.path().string());
    test::exec_sql(db, "UPDATE profiles SET quorvik_url = '" + service.base_url() + "'");
    EXPECT_TRUE(test::run(auth->store_credentials("ref-p1", "qk_test_key")).ok());
    service.respond = [](const test::RawRequest&) { return test::RawHttpServer::ok(EXTRACTED); };
  }
  // Quit, as the stop does it: calls in flight are woken to look at it.
  void stop() {
    stopping = true;
    wake_http_transfers();
  }
  FileToProcess file(const std::string& name, size_t size, char fill = 'a') {
    const std::string content(size, fill);
    FileToProcess in;
    in.folder_id = "f1";
    in.file_path = dir.write(name, content);
    in.file_name = name;
    in.file_hash = sha256_hex(content);
    in.file_size = size;
    in.file_extension = "pdf";
    in.classification = LocalClassification{"ap_invoice", 0.95, "local_heuristic", "test"};
    return in;
  }
  // One pass of the offline-queue drain.
  void drain() { test::run(drain_offline_queue_once(app, breaker, queue, engine)); }
  // Uploads the service read whole.
  size_t whole_requests() const {
    size_t n = 0;
    for (const auto& r : service.requests()) n += r.target == UPLOAD_PATH && test::RawHttpServer::is_whole(r);
    return n;
  }
  std::optional<std::string> col(const std::string& column, const std::string& where = "1") {
    return test::query_text(db, "SELECT " + column + " FROM sync_history WHERE " + where);
  }
  int64_t entry_updates() const { return static_cast<int64_t>(events->payload_texts(ENTRY_UPDATED_EVENT).size()); }
};

std::string cut_success() {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 400\r\n\r\n{\"status\":\"draft_";
}

TEST(LostReply, WhoFailedDecidesTheEnding) {
  constexpr size_t SMALL = 200u << 10;
  constexpr size_t LARGE = 24u << 20;
  constexpr size_t HELD = 64u << 20;  // more than the loopback buffers take while the body is held
  struct Case {
    const char* name;
    size_t size;
    ApiTimeouts timeouts;
    std::function<void(Parts&)> setup;   // the service's behaviour
    std::function<void(Parts&)> during;  // while the upload runs (before it ends)
    size_t whole;                        // requests the service read whole
    const char* status;
    bool flagged;
    const char* message;  // null: none
    bool parked;
    bool told;  // "entry-updated" was sent
  };
  const ApiTimeouts standard{};
  const ApiTimeouts short_reply{.upload = 1000ms};
  const ApiTimeouts long_grace{.stop_grace = 20000ms};
  const ApiTimeouts short_grace{.stop_grace = 200ms};
  auto relay_resets = [](Parts& p) {
    p.service.limit_receive_window();
    p.service.reset_after_body_bytes = 1024;
  };
  auto stop_then = [](std::chrono::milliseconds wait) {
    return [wait](Parts& p) {
      p.service.respond = [&p, wait](const test::RawRequest&) {
        p.stop();
        std::this_thread::sleep_for(wait);
        return test::RawHttpServer::ok(EXTRACTED);
      };
    };
  };
  const Case cases[] = {
      {"small file, the relay resets after 1 KiB of the body", SMALL, standard, relay_resets, nullptr, 0, "pending",
       false, nullptr, true, false},
      {"large file, the relay resets after 1 KiB of the body", LARGE, standard, relay_resets, nullptr, 0, "pending",
       false, nullptr, true, false},
      {"the service resets after reading the whole request: parked, flagged, not sent again yet", SMALL, standard,
       [](Parts& p) {
         p.service.respond = [n = std::make_shared<std::atomic<int>>(0)](const test::RawRequest&) {
           return ++*n == 1 ? test::RawHttpServer::RESET : test::RawHttpServer::ok(EXTRACTED);
         };
       },
       nullptr, 1, "pending", true, nullptr, true, false},
      {"the reply comes after the time-out", SMALL, short_reply,
       [](Parts& p) {
         p.service.respond = [](const test::RawRequest&) {
           std::this_thread::sleep_for(2500ms);
           return test::RawHttpServer::ok(EXTRACTED);
         };
       },
       nullptr, 1, "error", false, UPLOAD_REPLY_LOST_MESSAGE, false, true},
      {"a success whose body is cut", SMALL, standard,
       [](Parts& p) {
         p.service.close_after_reply = true;
         p.service.respond = [](const test::RawRequest&) { return cut_success(); };
       },
       nullptr, 1, "error", false, UPLOAD_REPLY_LOST_MESSAGE, false, true},
      {"Quit while the service holds the body", HELD, standard, [](Parts& p) { p.service.hold_bodies = true; },
       [](Parts& p) {
         p.service.wait_for_heads(1);
         p.stop();
       },
       0, "pending", false, nullptr, false, false},
      {"Quit while the reply is on its way", SMALL, long_grace, stop_then(200ms), nullptr, 1, "pending", false,
       nullptr, false, true},
      {"Quit, and the reply does not come within the grace", SMALL, short_grace, stop_then(1500ms), nullptr, 1,
       "error", false, UPLOAD_REPLY_LOST_MESSAGE, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parts p(c.timeouts);
    c.setup(p);
    auto in = p.file("invoice.pdf", c.size);
    auto done = std::async(std::launch::async, [&] { return test::run(p.engine->process_file(p.events, in)); });
    if (c.during) c.during(p);
    auto r = done.get();
    p.service.release();
    // A file the stop ended answers so, which tells the pass not to count it.
    ASSERT_TRUE(r.ok() || is_stopping_refusal(r.error())) << r.error().full_text();
    EXPECT_EQ(p.whole_requests(), c.whole);
    EXPECT_EQ(p.col("status"), c.status);
    EXPECT_EQ(test::query_int(p.db, "SELECT is_duplicate_warning FROM sync_history"), c.flagged ? 1 : 0);
    EXPECT_EQ(p.col("error_message"), c.message ? std::optional<std::string>(c.message) : std::nullopt);
    EXPECT_EQ(test::run(p.queue->count()), c.parked ? 1 : 0);
    EXPECT_EQ(p.entry_updates() > 0, c.told);
    if (std::string(c.status) == "pending" && !c.parked && c.whole == 0) {
      EXPECT_EQ(p.col("uploaded_at"), std::nullopt) << "left as never sent, for the next start";
    }
  }
}

// A drop (the whole request read, then the connection reset before any reply byte) parks
// the file with its doubt on its row. The drain leaves it while the service has not
// answered since the drop; once it has (health polling sees it again), the file goes once
// more, flagged as a possible duplicate. Answered, it waits for review; dropped again, its
// row says "reply lost", the page is told, and nothing sends it a third time.
TEST(LostReply, ADroppedUploadIsSentOnceMoreOnlyOnceTheServiceHasAnsweredAgain) {
  struct Case {
    const char* name;
    bool second_answered;
    const char* status;
    const char* message;  // null: none
  };
  const Case cases[] = {
      {"the second copy is answered", true, "pending", POSSIBLE_DUPLICATE_MESSAGE},
      {"the second copy is dropped too", false, "error", UPLOAD_REPLY_LOST_MESSAGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parts p;
    // The drain classifies the parked file again (by its spooled copy's name, a weak guess).
    p.service.respond = [uploads = std::make_shared<std::atomic<int>>(0),
                         second = c.second_answered](const test::RawRequest& r) {
      if (r.target == CLASSIFY_PATH) return test::RawHttpServer::ok(CLASSIFIED);
      return ++*uploads == 1 || !second ? test::RawHttpServer::RESET : test::RawHttpServer::ok(EXTRACTED);
    };
    auto in = p.file("invoice.pdf", 50'000);
    ASSERT_TRUE(test::run(p.engine->process_file(p.events, in)).ok());
    EXPECT_EQ(p.whole_requests(), 1u);
    EXPECT_EQ(test::run(p.queue->count()), 1);
    EXPECT_EQ(p.breaker->consecutive_failures(), 1u) << "a drop counts against the breaker";

    p.drain();
    EXPECT_EQ(p.whole_requests(), 1u) << "not sent again before the service answers";
    EXPECT_EQ(test::run(p.queue->count()), 1);

    p.breaker->record_success();  // a health check answered
    p.drain();
    EXPECT_EQ(p.whole_requests(), 2u);
    EXPECT_EQ(p.col("status"), c.status);
    EXPECT_EQ(p.col("error_message"), c.message ? std::optional<std::string>(c.message) : std::nullopt);
    EXPECT_EQ(test::query_int(p.db, "SELECT is_duplicate_warning FROM sync_history"), 1);
    EXPECT_EQ(test::run(p.queue->count()), 0);
    auto told = p.events->payloads(ENTRY_UPDATED_EVENT);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back()["status"], c.status);

    // Later passes and answers send nothing more.
    p.breaker->record_success();
    p.drain();
    EXPECT_FALSE(test::run(p.engine->claim_new_file(in.file_hash, in.file_path)).has_value());
    EXPECT_EQ(p.whole_requests(), 2u);
  }
}

// A service that restarts while 16 small uploads are in flight: each upload it had read
// whole but never answered is parked with its doubt and sent once more, flagged, once the
// service answers again; the ones refused meanwhile go through the offline queue too. Every
// file reaches the service, none is left saying "reply lost" about a document the service
// never answered.
TEST(LostReply, AServiceRestartLosesNoDocument) {
  constexpr int FILES = 16;
  Parts p;
  auto answered = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> restarted;
  auto after_restart = restarted.get_future().share();
  p.service.respond = [answered, after_restart](const test::RawRequest& r) {
    if (r.target == CLASSIFY_PATH) return test::RawHttpServer::ok(CLASSIFIED);
    if (!answered->load()) after_restart.wait();  // the first wave is never answered
    return test::RawHttpServer::ok(EXTRACTED);
  };
  std::vector<FileToProcess> files;
  for (int i = 0; i < FILES; ++i) files.push_back(p.file("inv-" + std::to_string(i) + ".pdf", 20'000 + static_cast<size_t>(i) * 10'000,
                                                                static_cast<char>('a' + i)));
  std::vector<std::future<Result<void>>> runs;
  for (auto& f : files)
    runs.push_back(std::async(std::launch::async, [&p, f] { return test::run(p.engine->process_file(p.events, f)); }));
  // Every body read whole, so each upload is one the service dropped after it had it all
  // (a head alone would leave the larger bodies still on their way, and those are parked).
  p.service.wait_for_requests(FILES);
  p.service.restart(300ms);
  answered->store(true);
  restarted.set_value();
  for (auto& r : runs) ASSERT_TRUE(r.get().ok());
  EXPECT_EQ(test::run(p.queue->count()), FILES) << "each one parked";
  const size_t before_answer = p.whole_requests();
  auto due = test::run(p.queue->dequeue_ready());
  ASSERT_TRUE(due.ok());
  for (const auto& item : *due)
    EXPECT_TRUE(test::run(p.engine->waits_for_answer(item))) << item.file_name << ": it was dropped unanswered";

  // The service is back: health polling sees it answer, and the drain sends each file.
  p.service.wait_until_listening();
  p.breaker->record_success();
  p.drain();
  EXPECT_EQ(p.whole_requests(), before_answer + FILES);

  std::map<std::string, int> whole_by_file;
  std::map<std::string, std::string> seen_by_file;  // connection numbers, for a failure's message
  for (const auto& r : p.service.requests())
    for (const auto& f : files)
      if (r.target == UPLOAD_PATH && r.body.find("filename=\"" + f.file_name + "\"") != std::string::npos) {
        const bool whole = test::RawHttpServer::is_whole(r);
        whole_by_file[f.file_name] += whole ? 1 : 0;
        seen_by_file[f.file_name] += " " + std::to_string(r.connection) + (whole ? "" : "(cut)");
      }
  for (const auto& f : files) {
    SCOPED_TRACE(f.file_name);
    EXPECT_EQ(whole_by_file[f.file_name], 2) << "connections:" << seen_by_file[f.file_name];
    const std::string where = "file_name = '" + f.file_name + "'";
    EXPECT_EQ(p.col("status", where), "pending") << p.col("error_message", where).value_or("");
    EXPECT_NE(p.col("extraction_completed_at", where), std::nullopt) << "the restarted service answered it";
    const int64_t flagged = test::query_int(p.db, "SELECT is_duplicate_warning FROM sync_history WHERE " + where);
    EXPECT_EQ(flagged, 1) << "the first copy may be at the service: the answered one is flagged";
  }
  EXPECT_EQ(test::run(p.queue->count()), 0);
}

// An upload cut short while the offline queue is full cannot be parked. Sent once, the
// file is not at the service: its row says why and a later pass takes it again. A dropped
// upload that cannot be parked may be there: the row keeps the doubt, and nothing sends
// the same file again unasked. A file added again after a "reply lost" row ends
// plainly: that row keeps the doubt, and flags the file again when it is next taken.
TEST(LostReply, AnUploadFailedWhenTheQueueIsFullEndsByWhatTheServiceMayHold) {
  struct Case {
    const char* name;
    bool dropped_first;  // the first request is read whole and dropped unanswered
    bool added_again;    // a "reply lost" row of the same bytes, at another path, came first
    size_t requests, whole;
    const char* message;
    bool flagged;
    bool seen_again;  // the same file, seen again at its path, is left alone
  };
  const std::string full = "Offline queue is full (max 500 items)";
  const Case cases[] = {
      {"the first upload is cut short", false, false, 1, 0, full.c_str(), false, false},
      {"the dropped upload cannot be parked", true, false, 1, 1, UPLOAD_REPLY_LOST_MESSAGE, true, true},
      {"a file added again after a lost reply is cut short", false, true, 1, 0, full.c_str(), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parts p;
    test::exec_sql(p.db,
                   "INSERT INTO offline_queue (id, folder_config_id, profile_id, file_path, file_hash, file_name, "
                   "file_size_bytes, file_extension, queued_at, created_at) WITH RECURSIVE n(i) AS (SELECT 1 UNION "
                   "ALL SELECT i + 1 FROM n WHERE i < 500) SELECT 'q' || i, 'f1', 'p1', '/x', 'h' || i, 'x', 1, "
                   "'pdf', 'x', 'x' FROM n");
    p.service.limit_receive_window();
    if (c.dropped_first) {
      // Set while the first connection is answered; the resend opens the next one.
      p.service.respond = [&p](const test::RawRequest&) {
        p.service.reset_after_body_bytes = 1024;
        return test::RawHttpServer::RESET;
      };
    } else {
      p.service.reset_after_body_bytes = 1024;
    }
    auto in = p.file("invoice.pdf", 200u << 10);
    if (c.added_again)
      test::exec_sql(p.db, "INSERT INTO sync_history (id, folder_config_id, profile_id, entity_id, file_path, "
                           "file_name, file_hash, file_size_bytes, file_extension, status, error_message, "
                           "uploaded_at) VALUES ('lost', 'f1', 'p1', 'e-p1', '/elsewhere/invoice.pdf', 'invoice.pdf', '" +
                               in.file_hash + "', 204800, 'pdf', 'error', 'reply lost', '2026-01-01T00:00:00Z')");
    (void)test::run(p.engine->process_file(p.events, in));
    const std::string mine = "id != 'lost'";
    EXPECT_EQ(p.service.requests().size(), c.requests);
    EXPECT_EQ(p.whole_requests(), c.whole);
    EXPECT_EQ(p.col("status", mine), "error");
    EXPECT_EQ(p.col("error_message", mine), c.message);
    EXPECT_EQ(test::query_int(p.db, "SELECT is_duplicate_warning FROM sync_history WHERE " + mine), c.flagged ? 1 : 0);
    EXPECT_EQ(test::run(p.queue->count()), 500);
    EXPECT_GT(p.entry_updates(), 0);
    EXPECT_EQ(test::run(is_duplicate(p.db, in.file_hash, FoundAt{in.file_path, file_modified_ns(in.file_path)})),
              c.seen_again);
  }
}

// A "reply lost" row stands for its own file only: the same path is left alone by a later
// pass, but the same bytes under another name, or the file saved anew, go out once more,
// flagged, and such an entry is never posted unseen.
TEST(LostReply, AFileAddedAgainAfterALostReplyIsSentFlagged) {
  Parts p(ApiTimeouts{.upload = 1000ms});
  auto slow = std::make_shared<std::atomic<bool>>(true);
  p.service.respond = [slow](const test::RawRequest&) {
    if (slow->exchange(false)) std::this_thread::sleep_for(2500ms);
    return test::RawHttpServer::ok(EXTRACTED);
  };
  // Everything else about the entry would let it be posted unseen.
  test::exec_sql(p.db, "UPDATE folder_configs SET auto_post_enabled = 1, auto_post_threshold = 0.5, "
                       "auto_post_scope = '[\"ap_invoice\"]';"
                       "INSERT INTO vendor_averages (profile_id, entity_id, vendor_name_normalized, invoice_count, "
                       "total_amount, average_amount) VALUES ('p1', 'e-p1', 'acme supplies', 2, 2360, 1180)");
  auto first = p.file("invoice.pdf", 50'000);
  ASSERT_TRUE(test::run(p.engine->process_file(p.events, first)).ok());
  ASSERT_EQ(p.col("status"), "error");
  ASSERT_EQ(p.col("error_message"), UPLOAD_REPLY_LOST_MESSAGE);

  // The same path, unchanged: a folder pass or a restart finds it seen.
  EXPECT_FALSE(test::run(p.engine->claim_new_file(first.file_hash, first.file_path)).has_value());

  // The same bytes under another name: sent once, flagged, and left for review.
  const auto copy = p.dir.path() / "invoice-again.pdf";
  std::filesystem::copy_file(first.file_path, copy);
  auto claim = test::run(p.engine->claim_new_file(first.file_hash, copy));
  ASSERT_TRUE(claim.has_value());
  FileToProcess again = first;
  again.file_path = copy;
  again.file_name = "invoice-again.pdf";
  ASSERT_TRUE(test::run(p.engine->process_file(p.events, again)).ok());
  claim.reset();
  EXPECT_EQ(p.whole_requests(), 2u);
  const std::string where = "file_name = 'invoice-again.pdf'";
  EXPECT_EQ(p.col("status", where), "pending");
  EXPECT_EQ(test::query_int(p.db, "SELECT is_duplicate_warning FROM sync_history WHERE " + where), 1);
  auto review = p.events->payload_texts(ENTRY_UPDATED_EVENT);
  ASSERT_FALSE(review.empty());
  EXPECT_NE(review.back().find(R"("reasons":"[PossibleDuplicate]")"), std::string::npos) << review.back();

  // Now the copy is seen too; the original path saved anew is not.
  EXPECT_FALSE(test::run(p.engine->claim_new_file(first.file_hash, copy)).has_value());
  EXPECT_FALSE(test::run(p.engine->claim_new_file(first.file_hash, first.file_path)).has_value())
      << "the copy's pending row holds the fingerprint";
  test::exec_sql(p.db, "UPDATE sync_history SET status = 'error' WHERE " + where);
  std::filesystem::last_write_time(first.file_path,
                                   std::filesystem::last_write_time(first.file_path) + std::chrono::seconds(5));
  EXPECT_TRUE(test::run(p.engine->claim_new_file(first.file_hash, first.file_path)).has_value())
      << "saved anew after its reply was lost";
}

}  // namespace
}  // namespace quorvik
