// Every way the service can fail an upload, through the real service client over loopback:
// a request that reached the service whole with no usable reply is never sent again (its
// row says the reply was lost), one that broke off is parked and sent once more when the
// service is back, and one dropped before any reply byte is parked with its doubt and sent
// once more, flagged, once the service answers again. The fake counts the whole requests
// it got: one per file, or two with the second flagged.

#include "api/api_client.h"
#include "api/auth.h"
#include "api/circuit_breaker.h"
#include "pipeline/dedup.h"
#include "fakes/fake_service.h"
#include "fakes/raw_http_server.h"
#include "fakes/recording_emitter.h"
#include "pipeline/offline_queue.h"
#include "pipeline_fixture.h"
#include "pipeline/spool.h"
#include "shell/startup.h"
#include "pipeline/sync_engine.h"
#include "util/encoding.h"

#include <gtest/gtest.h>

#include <functional>

namespace quorvik {
namespace {

using namespace std::chrono_literals;

const std::string UPLOAD = "/api/v1/ap/invoices/upload-and-extract";
const std::string EXTRACTED =
    R"({"status":"needs_review","documentId":"d1","fields":[],"overall_confidence":0.9,"vendor_name":"Acme"})";
// Larger than what the loopback socket buffers take, so a reset comes while it is sent.
constexpr size_t BIG = 32u << 20;

enum class Expect { ReplyLost, ParkedThenSentOnce, ParkedFlaggedThenSentFlagged };

struct Mode {
  const char* name;
  bool raw;  // served by the raw server (resets), else by the fake service
  std::function<void(test::FakeService&)> fake;
  std::function<void(test::RawHttpServer&)> bare;
  size_t file_size;
  Expect expect;
  bool parked_first = false;  // the breaker is open at first: the drain makes the failing call
  // Long enough for a whole big body over loopback, short enough to wait out a silence.
  std::chrono::milliseconds upload_timeout = 400ms;
  // Whole uploads at the service: a drop before any reply byte is sent once more, flagged.
  size_t whole = 1;
};

struct Parts {
  test::TempDir dir;
  DatabasePtr db = test::make_test_database(dir.path());
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>(test::fixed_time());
  std::shared_ptr<OfflineQueue> queue = std::make_shared<OfflineQueue>(db, clock, dir.path() / "spool");
  std::shared_ptr<CircuitBreaker> breaker = std::make_shared<CircuitBreaker>();
  std::shared_ptr<SecureDbAuthProvider> auth = std::make_shared<SecureDbAuthProvider>(db);
  std::shared_ptr<ApiClient> api;
  std::shared_ptr<SyncEngine> engine;
  std::shared_ptr<test::RecordingEmitter> events = std::make_shared<test::RecordingEmitter>();
  std::shared_ptr<AppHandle> app = std::make_shared<AppHandle>();

  Parts(const std::string& base_url, std::chrono::milliseconds upload_timeout)
      : api(*HttpApiClient::create(test::test_runtime().network_pool(),
                                   ApiTimeouts{2000ms, upload_timeout, upload_timeout})),
        engine(std::make_shared<SyncEngine>(db, api, auth, queue, breaker, clock)) {
    app->runtime = &test::test_runtime();
    app->events = events;
    app->clock = clock;
    test::seed_profile_and_folder(db, dir.path().string());
    test::exec_sql(db, "UPDATE profiles SET quorvik_url = '" + base_url + "'");
    EXPECT_TRUE(test::run(auth->store_credentials("ref-p1", "qk_test_key")).ok());
  }
  std::optional<std::string> col(const std::string& column) {
    return test::query_text(db, "SELECT " + column + " FROM sync_history");
  }
  int64_t queued() { return test::query_int(db, "SELECT COUNT(*) FROM offline_queue"); }
  void drain() {
    breaker->record_success();
    test::run(drain_offline_queue_once(app, breaker, queue, engine));
  }
};

TEST(ServiceModes, AnUploadReachesTheServiceWholeAtMostOnce) {
  const std::string whole_big_body_marker = "--";  // a cut body never reaches its closing boundary
  const Mode modes[] = {
      {"reply never comes", false, [](test::FakeService& s) { s.set_reply("POST", UPLOAD, {.hang = true}); }, nullptr,
       100, Expect::ReplyLost},
      {"reset after the full request", true, nullptr,
       [](test::RawHttpServer& s) { s.respond = [](const test::RawRequest&) { return test::RawHttpServer::RESET; }; },
       100, Expect::ParkedFlaggedThenSentFlagged, false, 400ms, 2},
      {"reset while the body is sent", true, nullptr,
       [](test::RawHttpServer& s) { s.reset_after_body_bytes = 1u << 20; }, BIG, Expect::ParkedThenSentOnce, false,
       20s},
      {"200 cut", false,
       [](test::FakeService& s) { s.set_reply("POST", UPLOAD, {.status = 200, .body = EXTRACTED, .body_cut = true}); },
       nullptr, 100, Expect::ReplyLost},
      {"200 not JSON", false,
       [](test::FakeService& s) {
         s.set_reply("POST", UPLOAD, {.status = 200, .body = "<html>Gateway</html>", .content_type = "text/html"});
       },
       nullptr, 100, Expect::ReplyLost},
      {"200 of the wrong types", false,
       [](test::FakeService& s) { s.set_reply("POST", UPLOAD, {200, R"({"status":7,"overall_confidence":"high"})"}); },
       nullptr, 100, Expect::ReplyLost},
      {"always answers after the time-out", false,
       [](test::FakeService& s) { s.set_reply("POST", UPLOAD, {.status = 200, .body = EXTRACTED, .delay = 800ms}); },
       nullptr, 100, Expect::ReplyLost},
      {"the drain's attempt gets no reply", false,
       [](test::FakeService& s) { s.set_reply("POST", UPLOAD, {.hang = true}); }, nullptr, 100, Expect::ReplyLost,
       true},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.name);
    test::FakeService fake;
    test::RawHttpServer bare;
    bare.respond = [](const test::RawRequest& r) {
      return r.target == UPLOAD ? test::RawHttpServer::ok(EXTRACTED) : test::RawHttpServer::RESET;
    };
    if (m.fake) m.fake(fake);
    if (m.bare) m.bare(bare);
    Parts e(m.raw ? bare.base_url() : fake.base_url(), m.upload_timeout);
    // Whole requests that reached the service (a reset one is recorded with the body that came).
    auto whole_uploads = [&] {
      size_t n = 0;
      if (m.raw) {
        for (const auto& r : bare.requests())
          n += r.target == UPLOAD && r.body.size() > m.file_size && r.body.ends_with(whole_big_body_marker + "\r\n");
      } else {
        for (const auto& r : fake.requests()) n += r.path == UPLOAD;
      }
      return n;
    };

    const std::string content = "%PDF-1.4 " + std::string(m.file_size - 9, 'x');
    auto path = e.dir.write("invoice.pdf", content);
    FileToProcess in;
    in.folder_id = "f1";
    in.file_path = path;
    in.file_name = "invoice.pdf";
    in.file_hash = sha256_hex(content);
    in.file_size = content.size();
    in.file_extension = "pdf";
    in.classification = LocalClassification{"ap_invoice", 0.95, "local_heuristic", "test"};
    if (m.parked_first)
      for (int i = 0; i < 3; ++i) e.breaker->record_failure();
    ASSERT_TRUE(test::run(e.engine->process_file(e.events, in)).ok());
    if (m.parked_first) e.drain();

    if (m.expect == Expect::ReplyLost) {
      EXPECT_EQ(e.col("status"), "error");
      EXPECT_EQ(e.col("error_message"), UPLOAD_REPLY_LOST_MESSAGE);
      EXPECT_NE(e.col("uploaded_at"), std::nullopt) << "it was sent";
      EXPECT_EQ(e.queued(), 0);
      EXPECT_EQ(whole_uploads(), m.whole) << "the row says the reply was lost only when the service got the upload";
      EXPECT_EQ(test::query_int(e.db, "SELECT is_duplicate_warning FROM sync_history"), m.whole > 1 ? 1 : 0);
    } else {
      const bool dropped = m.expect == Expect::ParkedFlaggedThenSentFlagged;
      EXPECT_EQ(e.col("status"), "pending");
      EXPECT_EQ(e.col("uploaded_at"), std::nullopt) << "sent again, it is marked when it goes";
      EXPECT_EQ(e.queued(), 1);
      EXPECT_EQ(whole_uploads(), dropped ? 1u : 0u);
      EXPECT_EQ(test::query_int(e.db, "SELECT is_duplicate_warning FROM sync_history"), dropped ? 1 : 0);
    }

    // The service is back and answers at once; the drain runs, a day later again, and the
    // file is seen again by a later sync.
    fake.set_reply("POST", UPLOAD, {200, EXTRACTED});
    bare.reset_after_body_bytes.reset();
    bare.respond = [](const test::RawRequest&) { return test::RawHttpServer::ok(EXTRACTED); };
    e.drain();
    e.clock->advance(25h);
    e.drain();
    EXPECT_TRUE(test::run(is_duplicate(e.db, in.file_hash))) << "a later sync skips it";
    EXPECT_EQ(whole_uploads(), m.whole) << "one draft at most, and a second one flagged";
    EXPECT_EQ(e.queued(), 0) << test::query_text(e.db, "SELECT last_error FROM offline_queue").value_or("");
    EXPECT_EQ(remove_unlisted_spool_files(e.queue->spool(), {}), 0u) << "no spool copy is left behind";
    if (m.expect != Expect::ReplyLost) {
      EXPECT_EQ(e.col("status"), "pending");
      EXPECT_EQ(e.col("vendor_name"), "Acme");
    }
    fake.release_hung();
  }
}

}  // namespace
}  // namespace quorvik
