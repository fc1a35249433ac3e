// What the row says is what the service holds: the real service client over loopback
// streams the file and reports the digest and size of the bytes it sent, and a file that
// changed after its fingerprint has its row take those, with its result, and is not sent
// a second time when it is seen again; an upload the agent ends itself never reaches the
// service whole afterwards beside an unflagged second copy.

#include "api/api_client.h"
#include "api/auth.h"
#include "api/circuit_breaker.h"
#include "db/history_repository.h"
#include "pipeline/dedup.h"
#include "fakes/raw_http_server.h"
#include "fakes/recording_emitter.h"
#include "pipeline/offline_queue.h"
#include "pipeline_fixture.h"
#include "pipeline/sync_engine.h"
#include "platform/http_client.h"
#include "util/encoding.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>

namespace quorvik {
namespace {

const std::string EXTRACTED =
    R"({"status":"draft_created","documentId":"d1","apInvoiceId":"inv-1","fields":[],"overall_confidence":0.9,)"
    R"("vendor_name":"Acme Supplies","amount":1180.0})";
const std::string IMPORTED = R"({"entryId":"bank-1"})";
const std::string UPLOAD_PATH = "/api/v1/ap/invoices/upload-and-extract";

// Larger than everything the loopback socket buffers can take while the server holds the
// body, so that a change in its second half is read by the upload after the change.
constexpr size_t BIG = 64u << 20;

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
  test::RawHttpServer service;

  explicit Parts(ApiTimeouts timeouts = {}) {
    api = *HttpApiClient::create(test::test_runtime().network_pool(), timeouts, [this] { return stopping.load(); });
    engine = std::make_shared<SyncEngine>(db, api, auth, queue, breaker, clock);
    test::seed_profile_and_folder(db, dir.path().string());
    test::exec_sql(db, "UPDATE profiles SET quorvik_url = '" + service.base_url() + "';"
                       "UPDATE folder_configs SET bank_account_id = 'acct-1';");
    EXPECT_TRUE(test::run(auth->store_credentials("ref-p1", "qk_test_key")).ok());
    service.respond = [](const test::RawRequest& r) {
      if (r.target == UPLOAD_PATH) return test::RawHttpServer::ok(EXTRACTED);
      if (r.target == "/api/banking/accounts/acct-1/import-document") return test::RawHttpServer::ok(IMPORTED);
      return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    };
  }
  std::optional<std::string> col(const std::string& column) {
    return test::query_text(db, "SELECT " + column + " FROM sync_history");
  }
  // Quit, as the stop does it: calls in flight are woken to look at it.
  void stop() {
    stopping = true;
    wake_http_transfers();
  }
};

void overwrite_at(const std::filesystem::path& p, off_t offset, const std::string& bytes) {
  int fd = ::open(p.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST(UploadIntegrity, TheRowRecordsTheBytesThatWereSent) {
  struct Case {
    const char* name;
    const char* type;                           // the local classification
    std::function<void(const std::filesystem::path&)> before;  // after fingerprinting, before sending
    std::function<void(const std::filesystem::path&)> during;  // while the service holds the body
    const char* result_column;                  // set by the stored result; null: none is
    // The service's raw reply when it is not its record: the whole request went out and
    // the reply is lost, so the row says so under the bytes that were sent.
    std::optional<std::string> reply = std::nullopt;
  };
  const std::string not_json = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 6\r\n\r\n<html>";
  const Case cases[] = {
      {"unchanged", "ap_invoice", nullptr, nullptr, "vendor_name"},
      {"rewritten before the upload", "ap_invoice",
       [](const std::filesystem::path& p) { overwrite_at(p, 0, "new first bytes"); }, nullptr, "vendor_name"},
      {"grown before the upload", "ap_invoice",
       [](const std::filesystem::path& p) { std::ofstream(p, std::ios::app) << "appended"; }, nullptr, "vendor_name"},
      {"rewritten during the upload", "ap_invoice", nullptr,
       [](const std::filesystem::path& p) { overwrite_at(p, BIG - 100, "changed near the end"); }, "vendor_name"},
      {"deleted during the upload", "ap_invoice", nullptr,
       [](const std::filesystem::path& p) { std::filesystem::remove(p); }, "vendor_name"},
      {"bank statement rewritten during the import", "bank_statement", nullptr,
       [](const std::filesystem::path& p) { overwrite_at(p, BIG - 100, "changed near the end"); }, "quorvik_entry_id"},
      {"rewritten before the upload, reset after it", "ap_invoice",
       [](const std::filesystem::path& p) { overwrite_at(p, 0, "new first bytes"); }, nullptr, nullptr,
       test::RawHttpServer::RESET},
      {"rewritten during the upload, reply not JSON", "ap_invoice", nullptr,
       [](const std::filesystem::path& p) { overwrite_at(p, BIG - 100, "changed near the end"); }, nullptr, not_json},
      {"bank statement rewritten before the import, reset after it", "bank_statement",
       [](const std::filesystem::path& p) { overwrite_at(p, 0, "new first bytes"); }, nullptr, nullptr,
       test::RawHttpServer::RESET},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parts e;
    e.service.hold_bodies = static_cast<bool>(c.during);
    if (c.reply) e.service.respond = [reply = *c.reply](const test::RawRequest&) { return reply; };
    const std::string content(BIG, 'a');
    auto path = e.dir.write("statement.pdf", content);
    FileToProcess in;
    in.folder_id = "f1";
    in.file_path = path;
    in.file_name = "statement.pdf";
    in.file_hash = sha256_hex(content);
    in.file_size = BIG;
    in.file_extension = "pdf";
    in.classification = LocalClassification{c.type, 0.95, "local_heuristic", "test"};
    if (c.before) c.before(path);
    auto done = std::async(std::launch::async, [&] { return test::run(e.engine->process_file(e.events, in)); });
    if (c.during) {
      e.service.wait_for_heads(1);
      c.during(path);
      e.service.release();
    }
    auto r = done.get();
    ASSERT_TRUE(r.ok()) << r.error().full_text();
    ASSERT_EQ(e.service.requests().size(), 1u) << "one upload, nothing after it";
    const std::string sent = std::filesystem::exists(path) ? test::read_file(path) : content;
    EXPECT_EQ(e.col("file_hash"), sha256_hex(sent));
    EXPECT_EQ(test::query_int(e.db, "SELECT file_size_bytes FROM sync_history"), static_cast<int64_t>(sent.size()));
    // A reset before any reply byte parks an extraction, flagged, to go once more: what
    // waits is a copy of the bytes that went out. A bank statement is never sent again.
    const bool parked = c.reply == test::RawHttpServer::RESET && std::string(c.type) != "bank_statement";
    if (parked) {
      EXPECT_EQ(e.col("status"), "pending");
      EXPECT_EQ(test::query_int(e.db, "SELECT is_duplicate_warning FROM sync_history"), 1);
      auto copy = test::query_text(e.db, "SELECT file_path FROM offline_queue");
      ASSERT_TRUE(copy);
      EXPECT_EQ(sha256_hex(test::read_file(*copy)), sha256_hex(sent));
    } else if (c.result_column) {
      EXPECT_EQ(e.col("error_message"), std::nullopt);
      EXPECT_NE(e.col(c.result_column), std::nullopt);
    } else {
      EXPECT_EQ(e.col("status"), "error");
      EXPECT_EQ(e.col("error_message"), UPLOAD_REPLY_LOST_MESSAGE);
    }

    // The changed file, seen again, is a duplicate of what was sent.
    EXPECT_TRUE(test::run(is_duplicate(e.db, sha256_hex(sent))));
  }
}

// An upload ended by the agent while the service holds its body (it read the head, then
// nothing) and the socket still queues most of it. The service reads on once the agent has
// let go; then the agent sends the file again as it would next: at its next start after
// a Quit, from the offline queue after a time-out.
TEST(UploadIntegrity, AnUploadTheAgentEndsNeverReachesTheServiceWholeAfterwards) {
  using namespace std::chrono_literals;
  constexpr size_t DOCUMENT = 256u << 10;
  struct Case {
    const char* name;
    ApiTimeouts timeouts;
    bool quit;
  };
  const Case cases[] = {
      {"Quit", {}, true},
      {"the upload's own time-out", {.upload = 1000ms}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parts e(c.timeouts);
    e.service.limit_receive_window();
    e.service.hold_bodies = true;
    const std::string content(DOCUMENT, 'h');
    FileToProcess in;
    in.folder_id = "f1";
    in.file_path = e.dir.write("invoice.pdf", content);
    in.file_name = "invoice.pdf";
    in.file_hash = sha256_hex(content);
    in.file_size = DOCUMENT;
    in.file_extension = "pdf";
    in.classification = LocalClassification{"ap_invoice", 0.95, "local_heuristic", "test"};
    auto done = std::async(std::launch::async, [&] { return test::run(e.engine->process_file(e.events, in)); });
    if (c.quit) {
      ASSERT_TRUE(e.service.wait_until_handed_to_socket(0)) << "the agent's socket never took the whole upload";
      e.stop();
    }
    auto r = done.get();
    ASSERT_TRUE(r.ok() || is_stopping_refusal(r.error())) << r.error().full_text();
    e.service.release();
    e.service.wait_for_connections_ended(1);

    // What the next start finishes, then what the drain finds due.
    e.stopping = false;
    auto interrupted = test::run(HistoryRepository(e.db).list_interrupted_entries(NO_BANK_ACCOUNT_MESSAGE));
    ASSERT_TRUE(interrupted.ok());
    for (auto& row : *interrupted) ASSERT_TRUE(test::run(e.engine->finish_interrupted_entry(e.events, row)).ok());
    auto due = test::run(e.queue->dequeue_ready());
    ASSERT_TRUE(due.ok());
    for (auto& item : *due) {
      OfflineQueueItem taken = item;
      ASSERT_TRUE(test::run(e.engine->retry_offline_item(e.events, std::move(item))).ok());
      test::run(e.queue->discard(std::move(taken)));
    }

    size_t whole = 0;
    for (const auto& got : e.service.requests()) {
      if (got.target != UPLOAD_PATH) continue;
      EXPECT_FALSE(got.connection == 1 && test::RawHttpServer::is_whole(got)) << "the abandoned upload arrived whole";
      whole += test::RawHttpServer::is_whole(got) ? 1 : 0;
    }
    EXPECT_EQ(whole, 1u) << "the next copy reaches the service, once";
    EXPECT_NE(e.col("extraction_completed_at"), std::nullopt);
  }
}

}  // namespace
}  // namespace quorvik
