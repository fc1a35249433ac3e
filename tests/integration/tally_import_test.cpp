// The Tally import end to end: a real encrypted database with a profile and its stored
// key, the fake Tally gateway and the fake service over real HTTP on 127.0.0.1.

#include "api/api_client.h"
#include "commands/tally.h"
#include "tally/tally_connector.h"

#include "fakes/fake_service.h"
#include "fakes/fake_tally.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

using namespace quorvik;
using test::FakeTally;
using test::TallyRequest;

namespace {

using namespace std::chrono_literals;

// The same constant registers replies at the fake service and checks the target of the request
// that arrived, so the two can't drift apart.
const std::string UPLOAD_PATH = "/api/migration/upload-payload";

// The body is kept as given and needn't be JSON: UploadFailures passes plain text, an empty string
// and a run of blanks longer than the reply limit.
test::FakeReply json_reply(int status, std::string body) {
  test::FakeReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// googletest builds a new fixture for each test, so database, credentials and both fakes start out
// fresh and request counts begin at zero. SetUp creates no profile: a test calls add_profile()
// first, or the import ends with "Not connected". import() then runs the real tally_import over
// these members, from profile lookup and key through the gateway fetch to the upload, and the test
// reads back what tally_ and service_ received.
class TallyImport : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = test::make_test_database(dir_.path());
    auth_ = std::make_shared<SecureDbAuthProvider>(db_);
    // The default answer is an accepted job with a string id, and tests that need another one
    // replace it under the same method and path.
    service_.set_reply("POST", UPLOAD_PATH, json_reply(201, R"({"id":"job-42","status":"queued"})"));
  }

  // A connected profile (active and default) with its key in the credential store.
  void add_profile(const std::string& id, const std::string& url, bool store_key = true) {
    NewProfile p;
    p.id = id;
    p.display_name = "Profile " + id;
    p.quorvik_url = url;
    // This reference ties the database row to the stored key: profile "p1" points to "profile-p1",
    // which holds "key-p1", and the service then sees "Bearer key-p1".
    p.vault_key_ref = "profile-" + id;
    p.tenant_id = "tenant-" + id;
    p.tenant_name = "Tenant " + id;
    p.created_at = "2025-01-01T00:00:00+00:00";
    // ASSERT_* works only in a function returning void, so this helper gives nothing back. A
    // failure here leaves the helper, not the calling test.
    ASSERT_TRUE(test::run(profiles().create_profile(p)).ok());
    if (store_key) {
      ASSERT_TRUE(test::run(auth_->store_credentials(p.vault_key_ref, "key-" + id)).ok());
    }
  }

  // Each repository works on the one db_, so a profile created through one call is there for the
  // next, including the one import() makes.
  ProfileRepository profiles() { return ProfileRepository(db_); }

  // Without an id the request leaves the choice to the importer, which takes the default profile.
  TallyImportRequest request(std::optional<std::string> profile_id = std::nullopt) {
    TallyImportRequest r;
    r.profile_id = std::move(profile_id);
    r.entity_id = "ent-1";
    // The ampersand has to become "&amp;" in the XML sent to the gateway, but stays a plain "&" in
    // the JSON payload, the log and the error messages.
    r.company = "A & B Traders";
    r.from_date = "2024-04-01";
    r.to_date = "2025-03-31";
    r.gateway_url = tally_.url();
    return r;
  }

  Result<TallyImportResult> import(TallyImportRequest r, TallyImportLimits t = {}) {
    return test::run(tally_import(profiles(), auth_, test::test_runtime().network_pool(), std::move(r), t));
  }

  // Each call runs a whole import. An unexpected success comes back as "(succeeded)", which
  // matches none of the expected messages, so the comparison fails and shows what happened.
  std::string import_error(TallyImportRequest r, TallyImportLimits t = {}) {
    auto result = import(std::move(r), t);
    return result.ok() ? "(succeeded)" : result.error().message;
  }

  // Members are destroyed in reverse order, so auth_ and db_ give up the database before dir_,
  // whose path holds it, goes away.
  test::TempDir dir_;
  DatabasePtr db_;
  AuthProviderPtr auth_;
  FakeTally tally_;
  test::FakeService service_;
};

TEST_F(TallyImport, UploadsThePayloadAndAnswersTheJobId) {
  add_profile("p1", service_.base_url() + "//");  // trailing slashes: exactly one before "api"
  // The capture has to exist before the import starts, or the lines checked at the end, and the
  // absence of the key among them, would prove nothing.
  test::LogCapture logs;

  auto result = import(request());
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(json_dump(to_json(*result)), R"({"jobId":"job-42","ledgerCount":4,"voucherCount":3})");

  // The gateway got the escaped company and the dates without hyphens, ledgers first.
  auto gateway = tally_.requests();
  // An assertion rather than an expectation, because the checks below index both elements.
  ASSERT_EQ(gateway.size(), 2u);
  EXPECT_EQ(gateway[0].body, build_ledger_request("A & B Traders"));
  EXPECT_NE(gateway[0].body.find("<SVCURRENTCOMPANY>A &amp; B Traders</SVCURRENTCOMPANY>"), std::string::npos);
  EXPECT_EQ(gateway[1].body, build_voucher_request("A & B Traders", "2024-04-01", "2025-03-31"));
  EXPECT_NE(gateway[1].body.find("<SVFROMDATE>20240401</SVFROMDATE>\n<SVTODATE>20250331</SVTODATE>"), std::string::npos);

  auto uploads = service_.requests();
  ASSERT_EQ(uploads.size(), 1u);
  const auto& up = uploads[0];
  EXPECT_EQ(up.method, "POST");
  EXPECT_EQ(up.target, UPLOAD_PATH);
  EXPECT_EQ(up.header("Authorization"), "Bearer key-p1");
  EXPECT_EQ(up.header("Content-Type"), "application/json");

  // Compact, keys in byte order at every level, texts as the request gave them.
  const std::string expected =
      R"({"companyName":"A & B Traders","entityId":"ent-1","fromDate":"2024-04-01","ledgers":[)"
      R"({"name":"Cash","openingBalance":-25000.0,"parentGroup":"\u0004 Primary"},)"
      R"({"gstin":"27AAACA1234A1Z5","name":"Acme Supplies Pvt Ltd","openingBalance":0.0,"parentGroup":"Sundry Creditors"},)"
      R"({"gstin":"29CCCCC3333C3Z3","name":" Ravi & Sons ","openingBalance":-1500.5,"parentGroup":""},)"
      R"({"gstin":"27EEEEE5555E5Z5","name":"Bank of Baroda","openingBalance":12500.0,"parentGroup":"Bank Accounts"}],)"
      R"("sourceSystem":"TALLY","toDate":"2025-03-31","vouchers":[)"
      R"({"date":"2024-04-01","entries":[{"amount":-11800.0,"ledgerName":"Acme Supplies Pvt Ltd"},{"amount":10000.0,"ledgerName":"Sales"}],)"
      R"("narration":"Goods sold to Acme & Co","voucherNumber":"S-001","voucherType":"Sales"},)"
      R"({"date":"2024-04-01","entries":[{"amount":500.0,"ledgerName":"Cash"}],"voucherNumber":"P-7","voucherType":"Payment"},)"
      R"({"date":"24-04-01","entries":[{"amount":1.0,"ledgerName":"Outer"},{"amount":2.0,"ledgerName":"Inner"}],"voucherNumber":"R-1","voucherType":"Receipt"}]})";
  // The comparison is byte for byte, so form counts as much as content: whole amounts keep their
  // ".0", a missing value drops its key (Cash has no "gstin", P-7 no "narration"), yet an empty
  // parent group is written as "".
  EXPECT_EQ(up.body, expected);

  EXPECT_TRUE(logs.contains("Fetching Tally export: company='A & B Traders' 2024-04-01 to 2025-03-31"));
  EXPECT_TRUE(logs.contains("Tally export for A & B Traders: 4 ledgers, 3 vouchers (2024-04-01 to 2025-03-31)"));
  EXPECT_TRUE(logs.contains("Tally import created migration job job-42 \u2014 4 ledgers, 3 vouchers"));
  EXPECT_FALSE(logs.contains("key-p1"));
}

// The payload is written from the records as it goes out: a large one, with texts that
// grow as JSON and bytes that are not UTF-8, arrives whole and as the records read.
TEST_F(TallyImport, APayloadWrittenAsItIsSentArrivesWhole) {
  add_profile("p1", service_.base_url());
  std::string vouchers = "<ENVELOPE>";
  // The bytes FF and FE never occur in UTF-8, while 01, the quote and the backslash need escapes
  // in JSON, so one byte 01 grows to six characters. The two bytes of the accented letter are
  // valid and must pass unchanged. The run of "n" varies record length from 0 to 96: voucher 100
  // gets 3 of them, voucher 2999 gets 89.
  for (int i = 0; i < 3000; ++i)
    vouchers += "<VOUCHER VCHTYPE=\"Sales\"><DATE>20240401</DATE><VOUCHERNUMBER>S-" + std::to_string(i) +
                "</VOUCHERNUMBER><NARRATION>\xFF\x01\"\\ caf\xC3\xA9 " + std::string(i % 97, 'n') +
                "</NARRATION><ALLLEDGERENTRIES.LIST><LEDGERNAME>Cash\xFE</LEDGERNAME><AMOUNT>-" + std::to_string(i) +
                "</AMOUNT></ALLLEDGERENTRIES.LIST><ALLLEDGERENTRIES.LIST><LEDGERNAME>Sales</LEDGERNAME><AMOUNT>" +
                std::to_string(i) + "</AMOUNT></ALLLEDGERENTRIES.LIST></VOUCHER>";
  vouchers += "</ENVELOPE>";
  // Only the vouchers reply changes, and it stays in place for the second fetch below, which
  // therefore reads the same records as the import did.
  tally_.set_reply(TallyRequest::Vouchers, {200, vouchers, "text/xml"});

  auto result = import(request());
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result->voucher_count, 3000u);

  // Fetching the export again directly gives the records from which the expected payload can be
  // built in one piece, to hold against what was sent.
  auto exported = test::run(fetch_tally_export(build_tally_client(test::test_runtime().network_pool(), tally_.url()),
                                               "A & B Traders", "2024-04-01", "2025-03-31"));
  ASSERT_TRUE(exported.ok());
  const std::string expected = build_migration_payload(request(), *exported);
  // The size must be exact, not an estimate: Content-Length is checked against the same number,
  // and a header that disagrees with the body breaks the HTTP request.
  EXPECT_EQ(migration_payload_size(request(), *exported), expected.size());
  auto up = service_.last_request();
  ASSERT_TRUE(up);
  EXPECT_EQ(up->header("Content-Length"), std::to_string(expected.size()));
  ASSERT_EQ(up->body.size(), expected.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both bodies with their thousands
  // of records.
  EXPECT_TRUE(up->body == expected);
  // The replacement character stands in the body as itself, in UTF-8, whereas the control byte
  // must appear as the six characters of its escape, hence the doubled backslash here.
  EXPECT_NE(up->body.find("\"narration\":\"\uFFFD\\u0001\\\"\\\\ caf\u00E9 "), std::string::npos) << up->body.substr(0, 600);
  auto parsed = parse_json(up->body);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ((*parsed)["vouchers"].size(), 3000u);
  EXPECT_EQ((*parsed)["vouchers"][2999]["entries"][0]["ledgerName"], "Cash\uFFFD");
}

// A payload past the limit is not sent, with a message that says why.
TEST_F(TallyImport, APayloadPastTheLimitIsNotSent) {
  add_profile("p1", service_.base_url());
  auto exported = test::run(fetch_tally_export(build_tally_client(test::test_runtime().network_pool(), tally_.url()),
                                               "A & B Traders", "2024-04-01", "2025-03-31"));
  ASSERT_TRUE(exported.ok());
  const uint64_t size = migration_payload_size(request(), *exported);
  TallyImportLimits limits;
  // The limit is inclusive: a payload of exactly this size is uploaded, and one byte less of
  // allowance refuses it.
  limits.max_payload_bytes = size;
  ASSERT_TRUE(import(request(), limits).ok());
  EXPECT_EQ(service_.request_count(), 1u);

  limits.max_payload_bytes = size - 1;
  // 1 << 20 is the number of bytes in a MiB. This payload is only about a kilobyte, so both
  // figures print as 0.0.
  EXPECT_EQ(import_error(request(), limits),
            fmt::format("Tally export too large to upload: the migration payload would be {:.1f} MiB, over the limit "
                        "of {:.1f} MiB \u2014 import a shorter period",
                        static_cast<double>(size) / (1 << 20), static_cast<double>(size - 1) / (1 << 20)));
  // The count is still that of the first import, so the refusal came before any request was made.
  EXPECT_EQ(service_.request_count(), 1u);
}

TEST_F(TallyImport, ChoosesTheGivenProfileOrTheDefault) {
  add_profile("p1", service_.base_url());
  test::FakeService second;
  second.set_reply("POST", UPLOAD_PATH, json_reply(200, R"({"id":"job-2"})"));
  add_profile("p2", second.base_url());  // now the default

  ASSERT_EQ(import(request())->job_id, "job-2");
  EXPECT_EQ(second.last_request()->header("Authorization"), "Bearer key-p2");
  // An id in the request wins over the default, which is still p2.
  ASSERT_EQ(import(request("p1"))->job_id, "job-42");
  EXPECT_EQ(service_.last_request()->header("Authorization"), "Bearer key-p1");

  // Ledgers but no vouchers: uploaded with an empty list.
  tally_.set_reply(TallyRequest::Vouchers, FakeTally::unknown_request());
  // The same gateway reply to the ledgers request ends the import instead, as GatewayFailures
  // shows: only ledgers are required.
  auto r = import(request("p1"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->voucher_count, 0u);
  EXPECT_NE(service_.last_request()->body.find(R"("vouchers":[])"), std::string::npos);
}

TEST_F(TallyImport, ProfileAndCredentialFailures) {
  EXPECT_EQ(import_error(request()), "Not connected to Quorvik yet \u2014 connect first.");
  EXPECT_EQ(import_error(request("nope")), "Unknown or inactive profile: Profile not found or not active");

  add_profile("p1", service_.base_url());
  ASSERT_TRUE(test::run(profiles().deactivate_profile("p1", "2025-01-02T00:00:00+00:00")).ok());
  // A deactivated profile gets the same message as an id that never existed, and no longer serves
  // as the default either.
  EXPECT_EQ(import_error(request("p1")), "Unknown or inactive profile: Profile not found or not active");
  EXPECT_EQ(import_error(request()), "Not connected to Quorvik yet \u2014 connect first.");

  add_profile("p2", service_.base_url(), /*store_key=*/false);
  EXPECT_EQ(import_error(request()), "Failed to load stored credentials: No credentials found for ref: profile-p2");

  {
    // The inner scope gives the database lock back before the next import needs the database. With
    // the table gone the lookup itself fails, which must read differently from finding no profile.
    auto lock = db_->try_lock();
    ASSERT_TRUE(lock);
    ASSERT_TRUE((*lock)->execute_batch("DROP TABLE profiles;").ok());
  }
  // The streamed second import runs only if the check fails.
  EXPECT_TRUE(import_error(request()).starts_with("Failed to look up the active profile: ")) << import_error(request());

  // Nothing reached the gateway or the service.
  EXPECT_TRUE(tally_.requests().empty());
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(TallyImport, GatewayFailures) {
  add_profile("p1", service_.base_url());

  // Unknown company: no ledgers, after both exports ran.
  tally_.set_reply(TallyRequest::Ledgers, FakeTally::unknown_request());
  EXPECT_EQ(import_error(request()),
            "Tally returned no ledgers for 'A & B Traders' \u2014 check the company name and that data exists for this period");
  EXPECT_EQ(tally_.requests_of(TallyRequest::Vouchers).size(), 1u);

  // With good ledgers back, the vouchers reply is the only thing left to go wrong.
  tally_.set_reply(TallyRequest::Ledgers, FakeTally::fixture("ledgers.xml"));
  tally_.set_reply(TallyRequest::Vouchers, FakeTally::garbage());
  EXPECT_TRUE(import_error(request()).starts_with("Tally fetch failed: Tally responded but the response could not be parsed: "));

  tally_.set_reply(TallyRequest::Vouchers, FakeTally::no_answer());
  TallyImportLimits short_wait;
  // Shortens the wait for the silent gateway. Running out of time is reported as "not reachable",
  // just like a failed connection.
  short_wait.gateway = 300ms;
  EXPECT_TRUE(import_error(request(), short_wait).starts_with("Tally fetch failed: Tally is not reachable at " + tally_.url() + ": "));

  auto bad_gateway = request();
  bad_gateway.gateway_url = "file:///etc/passwd";
  EXPECT_TRUE(import_error(bad_gateway).starts_with("Tally fetch failed: Tally is not reachable at file:///etc/passwd: "));

  EXPECT_TRUE(service_.requests().empty());
}

// A refusal is an answer; a success status with a reply that cannot be read, or no reply
// after the whole payload went out, leaves a job that may exist, and the message says so.
TEST_F(TallyImport, UploadFailures) {
  add_profile("p1", service_.base_url());
  const std::string may_exist =
      ". The upload was sent in full: the service may already have created the migration job. Check the workspace "
      "before importing again";
  struct Case {
    test::FakeReply reply;
    std::string error;  // the start of it; the rest is `may_exist` when `sent`
    bool sent = false;
  };
  test::FakeReply moved = json_reply(307, "");
  // The redirect must be reported, not followed: following it would lead to another address and a
  // different error than HTTP 307.
  moved.headers = {{"Location", "http://127.0.0.1:1/elsewhere"}};
  // The first three are refusals, so no job can exist and `sent` stays false. The others have a
  // success status but no usable id: a number, an array, a missing key, broken or empty JSON, and
  // a reply one byte over the limit.
  const std::vector<Case> cases = {
      {json_reply(422, "period 2024 is locked"), "Quorvik rejected the import: HTTP 422 Unprocessable Entity \u2014 period 2024 is locked"},
      {json_reply(500, ""), "Quorvik rejected the import: HTTP 500 Internal Server Error \u2014 "},
      {moved, "Quorvik rejected the import: HTTP 307 Temporary Redirect \u2014 "},
      {json_reply(200, R"({"id":17})"), "Quorvik response did not include a job id", true},
      {json_reply(200, R"(["job-1"])"), "Quorvik response did not include a job id", true},
      {json_reply(200, R"({"job":"x"})"), "Quorvik response did not include a job id", true},
      {json_reply(200, "not json"), "Invalid response from Quorvik: ", true},
      {json_reply(200, ""), "Invalid response from Quorvik: ", true},
      {json_reply(200, std::string(MAX_SERVICE_REPLY_BYTES + 1, ' ')),
       "Invalid response from Quorvik: the reply is larger than the limit of 16 MiB", true},
  };
  for (const auto& c : cases) {
    service_.set_reply("POST", UPLOAD_PATH, c.reply);
    auto got = import_error(request());
    EXPECT_TRUE(got.starts_with(c.error)) << got;
    // Checked in both directions: a refusal must not carry the warning either.
    EXPECT_EQ(got.ends_with(may_exist), c.sent) << got;
  }

  // No answer within the upload's time-out, after the whole payload went out.
  test::FakeReply hang;
  hang.hang = true;
  service_.set_reply("POST", UPLOAD_PATH, hang);
  TallyImportLimits short_wait;
  short_wait.upload = 300ms;
  auto got = import_error(request(), short_wait);
  // This beginning is shared with uploads that never left, as in the next test; the ending is what
  // tells the two apart.
  EXPECT_TRUE(got.starts_with("Upload to Quorvik failed: ")) << got;
  EXPECT_TRUE(got.ends_with(may_exist)) << got;
}

TEST_F(TallyImport, TheUploadGoesOnlyToAnHttpAddress) {
  auto before = service_.request_count();
  int n = 0;
  // The first element is spelled out as std::string because a braced list in a range-for needs one
  // common type. The other two carry the service's real port, so a request sent despite the
  // address would show in its count.
  for (std::string url : {std::string("file:///tmp"), "ftp://127.0.0.1:" + std::to_string(service_.port()),
                          "127.0.0.1:" + std::to_string(service_.port())}) {
    add_profile("p" + std::to_string(++n), url);  // each new one is the default
    auto got = import_error(request());
    EXPECT_TRUE(got.starts_with("Upload to Quorvik failed: ")) << url << ": " << got;
    EXPECT_EQ(got.find("sent in full"), std::string::npos) << "nothing went out: " << got;
  }
  EXPECT_EQ(service_.request_count(), before);
}

}  // namespace
