// What the row says is what the service holds: the real service client over loopback
// streams the file and reports the digest and size of the bytes it sent, and a file that
// changed after its fingerprint has its row take those, with its result, and is not sent
// a second time when it is seen again.

#include "api/api_client.h"
#include "api/auth.h"
#include "api/circuit_breaker.h"
#include "pipeline/dedup.h"
#include "fakes/raw_http_server.h"
#include "fakes/recording_emitter.h"
#include "pipeline/offline_queue.h"
#include "pipeline_fixture.h"
#include "pipeline/sync_engine.h"
#include "util/encoding.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>

namespace quorvik {
namespace {

const std::string EXTRACTED =
    R"({"status":"draft_created","documentId":"d1","apInvoiceId":"inv-1","fields":[],"overall_confidence":0.9,)"
    R"("vendor_name":"Acme Supplies","amount":1180.0})";
const std::string IMPORTED = R"({"entryId":"bank-1"})";

// Larger than everything the loopback socket buffers can take while the server holds the
// body, so that a change in its second half is read by the upload after the change.
constexpr size_t BIG = 64u << 20;

struct Parts {
  test::TempDir dir;
  DatabasePtr db = test::make_test_database(dir.path());
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>(test::fixed_time());
  std::shared_ptr<OfflineQueue> queue = std::make_shared<OfflineQueue>(db, clock);
  std::shared_ptr<CircuitBreaker> breaker = std::make_shared<CircuitBreaker>();
  std::shared_ptr<SecureDbAuthProvider> auth = std::make_shared<SecureDbAuthProvider>(db);
  std::shared_ptr<ApiClient> api = *HttpApiClient::create(test::test_runtime().network_pool());
  std::shared_ptr<SyncEngine> engine = std::make_shared<SyncEngine>(db, api, auth, queue, breaker, clock);
  std::shared_ptr<test::RecordingEmitter> events = std::make_shared<test::RecordingEmitter>();
  test::RawHttpServer service;

  Parts() {
    test::seed_profile_and_folder(db, dir.path().string());
    test::exec_sql(db, "UPDATE profiles SET quorvik_url = '" + service.base_url() + "';"
                       "UPDATE folder_configs SET bank_account_id = 'acct-1';");
    EXPECT_TRUE(test::run(auth->store_credentials("ref-p1", "qk_test_key")).ok());
    service.respond = [](const test::RawRequest& r) {
      if (r.target == "/api/v1/ap/invoices/upload-and-extract") return test::RawHttpServer::ok(EXTRACTED);
      if (r.target == "/api/banking/accounts/acct-1/import-document") return test::RawHttpServer::ok(IMPORTED);
      return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    };
  }
  std::optional<std::string> col(const std::string& column) {
    return test::query_text(db, "SELECT " + column + " FROM sync_history");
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
    // A reset before any reply byte sends an extraction once more (flagged); a bank
    // statement never.
    const bool resent = c.reply == test::RawHttpServer::RESET && std::string(c.type) != "bank_statement";
    ASSERT_EQ(e.service.requests().size(), resent ? 2u : 1u) << "one upload, nothing after it";
    const std::string sent = std::filesystem::exists(path) ? test::read_file(path) : content;
    EXPECT_EQ(e.col("file_hash"), sha256_hex(sent));
    EXPECT_EQ(test::query_int(e.db, "SELECT file_size_bytes FROM sync_history"), static_cast<int64_t>(sent.size()));
    if (c.result_column) {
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

}  // namespace
}  // namespace quorvik
