/*
 * Runs the sync engine against a real database and queue with a scripted service, and compares
 * what each file leaves behind: its history row, its queue entry, the service calls, the events
 * and the breaker's failure count. A table of scenarios takes one new file through each ending,
 * and separate tests cover claims on a file, credentials and the later retry of parked files.
 * `Harness` sets up the parts, and each scenario needs a fresh one because its queries assume a
 * single history row. Parked items are made by opening the breaker first and closing it again
 * before the retry.
 */
#include "pipeline/sync_engine.h"

#include "pipeline/dedup.h"
#include "engine_fixture.h"
#include "pipeline/spool.h"
#include "util/encoding.h"
#include "util/time.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

namespace quorvik {
namespace {

using namespace std::chrono_literals;

// A plain struct and not a test fixture, so that the scenario table can build a new one for each
// row; `Engine` turns it into a fixture for the other tests. `init` must run before anything else,
// as it seeds the rows that the file's folder and profile refer to.
struct Harness : test::EngineParts {
  std::filesystem::path file;

  void init() {
    seed();
    file = dir.write("invoice_1.pdf", "%PDF-1.4 invoice");
  }

  // Builds what a watcher would hand to the engine. The fingerprint is taken from the bytes on
  // disk at the time of the call, so a file must be written before its input is made.
  FileToProcess input(const std::string& type, double confidence, const std::filesystem::path& path) const {
    FileToProcess f;
    f.folder_id = "f1";
    f.file_path = path;
    f.file_name = path.filename().string();
    f.file_hash = sha256_hex(test::read_file(path));
    // The length of the default file: 8 for "%PDF-1.4", 1 for the space, 7 for "invoice". It stays
    // 16 for the other files too, and the payload test expects just that number back.
    f.file_size = 16;
    f.file_extension = "pdf";
    f.classification = LocalClassification{type, confidence, "local_heuristic", "test"};
    return f;
  }
  // The default confidence of 0.8 is the lowest at which the local guess is taken without asking
  // the service, so a plain `process()` makes no classification call.
  Result<void> process(const std::string& type = "ap_invoice", double confidence = 0.8) {
    return test::run(engine->process_file(events, input(type, confidence, file)));
  }
  // There is no WHERE, so the answer means something just while sync_history holds one row. A NULL
  // column comes back as nullopt, which is how the scenarios tell "no message" from an empty one.
  std::optional<std::string> col(const std::string& column) {
    return test::query_text(db, "SELECT " + column + " FROM sync_history");
  }
  int64_t icol(const std::string& column) { return test::query_int(db, "SELECT " + column + " FROM sync_history"); }
  std::optional<std::string> entry_id() { return col("id"); }
  // Makes the vendor known, with one earlier invoice whose total equals its average. The name is
  // in its normalized form: lower case, to match "Acme Supplies" from the extraction. Without this
  // row each invoice counts as coming from a new vendor and is not auto-posted.
  void seed_vendor(double average) {
    test::exec_sql(db, "INSERT INTO vendor_averages (id, profile_id, entity_id, vendor_name_normalized, invoice_count, "
                       "total_amount, average_amount, updated_at) VALUES ('va1', 'p1', 'e-p1', 'acme supplies', 1, " +
                           std::to_string(average) + ", " + std::to_string(average) + ", 'x')");
  }
  // Takes a piece of SQL, not a plain value, so the caller brings the quotes: `'acct-9'` sets an
  // account and `''` sets an empty one.
  void set_bank_account(const std::string& sql_value) {
    test::exec_sql(db, "UPDATE folder_configs SET bank_account_id = " + sql_value + " WHERE id = 'f1'");
  }
};

struct Engine : ::testing::Test, Harness {
  void SetUp() override { init(); }
};

ExtractionResponse extraction(double amount = 1180.0) {
  auto r = test::ScriptedApiClient::default_extraction();
  r.amount = amount;
  return r;
}

// One row of the table, filled by position. `setup` runs after `init` and may be null; `check`
// runs last, for what the common columns do not cover. The two numbers are the queue rows and the
// breaker's consecutive failures at the end.
struct Scenario {
  const char* name;
  std::function<void(Harness&)> setup;
  const char* local_type;
  double local_confidence;
  const char* status;                      // the row's status afterwards
  std::optional<std::string> error_message;  // the row's error_message (nullopt: NULL)
  std::vector<std::string> operations;     // service calls in order
  std::vector<std::string> events;         // event names in order
  int64_t queued;
  uint32_t breaker_failures;
  std::function<void(Harness&)> check = nullptr;
};

// The endings fall into three groups. A call that surely did not take effect parks the file for
// later, a refusal ends the row in 'error' or leaves it for review, and a call that may have taken
// effect is never repeated by itself. The breaker column tells whether the failure counted as the
// service being out of reach.
TEST(EngineScenarios, ProcessFile) {
  const std::string fd = "file-detected", eu = "entry-updated", cs = "connection-status";
  const std::string classify = "classify_document", upload = "upload_and_extract", post = "auto_post_invoice",
                    import = "import_bank_statement";
  // Leads a file to the bank import: the service names it a bank statement and the folder has an
  // account. Scenarios that script the import itself call this first and then add their own
  // answer.
  auto bank = [](Harness& e) {
    e.api->classify.always(ClassificationResponse{"bank_statement", 0.97});
    e.set_bank_account("'acct-9'");
  };
  const std::vector<Scenario> scenarios = {
      {"breaker open parks the file after the row, the event and the count",
       [](Harness& e) {
         // Three failures open the breaker. The confidence of 0.7 would normally cost a
         // classification call, but the list of calls is empty, so the breaker is asked before any
         // of them.
         for (int i = 0; i < 3; ++i) e.breaker->record_failure();
       },
       "ap_invoice", 0.7, "pending", std::nullopt, {}, {fd}, 1, 3,
       [](Harness& e) {
         EXPECT_EQ(test::query_text(e.db, "SELECT local_classification FROM offline_queue"), "ap_invoice");
         // What waits is the engine's own copy of the fingerprinted bytes.
         auto parked = test::query_text(e.db, "SELECT file_path FROM offline_queue");
         // ASSERT leaves just this lambda, which is enough here: the next line would otherwise
         // read an empty optional.
         ASSERT_TRUE(parked);
         EXPECT_TRUE(is_spool_path(e.queue->spool(), *parked)) << *parked;
         EXPECT_EQ(test::read_file(*parked), test::read_file(e.file));
         // The folder's counter goes up when the file is recorded, not when it is sent, so a
         // parked file counts too.
         EXPECT_EQ(test::query_int(e.db, "SELECT files_processed FROM folder_configs"), 1);
         auto id = test::query_text(e.db, "SELECT id FROM offline_queue");
         ASSERT_TRUE(id);
         // Three characters for "oq-" and 36 for the rest.
         EXPECT_EQ(id->size(), 39u);
         EXPECT_EQ(id->substr(0, 3), "oq-");
       }},
      {"credentials missing parks the file",
       [](Harness& e) { ASSERT_TRUE(test::run(e.auth->delete_credentials("ref-p1")).ok()); }, "ap_invoice", 0.7,
       "pending", std::nullopt, {}, {fd}, 1, 0},
      {"confidence 0.8 is not asked about", nullptr, "ap_invoice", 0.8, "pending", std::nullopt, {upload}, {fd, eu}, 0,
       0,
       [](Harness& e) {
         EXPECT_EQ(e.col("classification_source"), "local_heuristic");
         EXPECT_EQ(e.col("vendor_name"), "Acme Supplies");
         EXPECT_EQ(e.col("invoice_number"), "INV-001");
         // No vendor row was seeded, so the vendor is new. That is enough to hold back the
         // auto-post, and the row stays pending with this as its single reason.
         EXPECT_EQ(e.icol("is_new_vendor"), 1);
         EXPECT_EQ(e.events->payloads("entry-updated")[0]["reasons"], "[NewVendor]");
         EXPECT_EQ(e.api->calls("upload_and_extract")[0].extra, "ap_invoice");
         EXPECT_EQ(e.api->calls("upload_and_extract")[0].authorization, "Bearer qk_test_key");
       }},
      {"confidence 0.79 asks the service", nullptr, "receipt", 0.79, "pending", std::nullopt, {classify, upload},
       {fd, eu}, 0, 0,
       [](Harness& e) {
         // The local guess was "receipt". At 0.79, just under the limit, the service's answer
         // replaces it in the row and decides what the upload is labelled as.
         EXPECT_EQ(e.col("classified_as"), "ap_invoice");
         EXPECT_EQ(e.col("classification_source"), "api_classification");
         EXPECT_EQ(e.api->calls("upload_and_extract")[0].extra, "ap_invoice");
         // The event tells the local guess, whatever the service said later.
         EXPECT_EQ(e.events->payloads("file-detected")[0]["classified_as"], "receipt");
       }},
      {"service says bank_statement, folder without bank account",
       [](Harness& e) { e.api->classify.always(ClassificationResponse{"bank_statement", 0.97}); }, "receipt", 0.5,
       "pending", "No bank account linked to this folder. Configure a bank account in folder settings.", {classify},
       {fd, eu}, 0, 0,
       [](Harness& e) {
         // The missing account is found after classification but before any import call, so the
         // row waits for the user with the reason in it and nothing has been sent.
         EXPECT_EQ(e.events->payloads("entry-updated")[0],
                   (Json{{"entry_id", *e.entry_id()},
                         {"needs_review", true},
                         {"reasons", "no_bank_account_configured"},
                         {"status", "pending"}}));
       }},
      {"empty bank account counts as none",
       [](Harness& e) {
         // At 0.85 the local guess stands, so this file is stopped without a single service call.
         e.set_bank_account("''");
       },
       "bank_statement", 0.85, "pending",
       "No bank account linked to this folder. Configure a bank account in folder settings.", {}, {fd, eu}, 0, 0},
      {"bank statement imported", bank, "receipt", 0.5, "auto_posted", std::nullopt, {classify, import}, {fd, eu}, 0, 0,
       [](Harness& e) {
         EXPECT_EQ(e.col("quorvik_entry_id"), "bank-1");
         EXPECT_EQ(e.col("quorvik_entry_type"), "bank_import");
         EXPECT_EQ(test::query_text(e.db, "SELECT CAST(overall_confidence AS TEXT) FROM sync_history"), "1.0");
         EXPECT_EQ(e.col("posted_at"), format_rfc3339(test::fixed_time()));
         EXPECT_EQ(e.api->calls("import_bank_statement")[0].argument, "acct-9");
         // An import has no page of its own to link to, so `entry_url` is present but null, and
         // `entry_type` is sent, which the auto-posted invoice below does not have.
         EXPECT_EQ(e.events->payloads("entry-updated")[0],
                   (Json{{"entry_id", *e.entry_id()},
                         {"entry_type", "bank_import"},
                         {"entry_url", nullptr},
                         {"quorvik_entry_id", "bank-1"},
                         {"status", "auto_posted"}}));
       }},
      {"bank import loses the connection",
       [bank](Harness& e) {
         bank(e);
         e.api->bank_import.always(ApiError::connection_lost("refused"));
       },
       "receipt", 0.5, "pending", std::nullopt, {classify, import}, {fd}, 1, 1,
       [](Harness& e) {
         // The queue keeps what the service decided, not the local "receipt", so that knowledge is
         // not lost while the file waits.
         EXPECT_EQ(test::query_text(e.db, "SELECT local_classification FROM offline_queue"), "bank_statement");
       }},
      {"bank import with an expired key parks the file and tells the page",
       [bank](Harness& e) {
         bank(e);
         // An expired key counts as one breaker failure, as a lost connection does, but it also
         // raises a connection event, since waiting alone will not cure it.
         e.api->bank_import.always(ApiError::auth_expired());
       },
       "receipt", 0.5, "pending", std::nullopt, {classify, import}, {fd, cs}, 1, 1,
       [](Harness& e) {
         // Index 1, because the file-detected event always comes first. The comparison is on the
         // raw text, which also fixes the order of the keys.
         EXPECT_EQ(e.events->events()[1].payload_json,
                   R"({"connected":false,"profile_id":"p1","reason":"auth_expired"})");
       }},
      {"bank import rejected",
       [bank](Harness& e) {
         bank(e);
         // The service did answer, so this is no breaker failure, and sending the same bytes again
         // would not help: the row ends in 'error' with the reasons joined by commas.
         e.api->bank_import.always(ApiError::entry_rejected({"bad date", "no account"}));
       },
       "receipt", 0.5, "error", "Validation failed: bad date, no account", {classify, import}, {fd}, 0, 0},
      {"bank import into a locked period",
       [bank](Harness& e) {
         bank(e);
         e.api->bank_import.always(ApiError::period_locked("March 2026"));
       },
       "receipt", 0.5, "error", "Period locked: March 2026", {classify, import}, {fd}, 0, 0,
       [](Harness& e) { EXPECT_EQ(e.icol("is_period_locked"), 1); }},
      {"extraction fails with a server error",
       [](Harness& e) { e.api->upload.always(ApiError::server_error("HTTP 502")); }, "ap_invoice", 0.9, "error",
       "Quorvik server error: HTTP 502", {upload}, {fd}, 0, 0},
      {"extraction loses the connection",
       [](Harness& e) { e.api->upload.always(ApiError::connection_lost("timed out")); }, "ap_invoice", 0.9, "pending",
       std::nullopt, {upload}, {fd}, 1, 1},
      {"extraction cut short is parked unmarked",
       [](Harness& e) { e.api->upload.always(ApiError::connection_lost("reset", CallOutcome::CutShort)); },
       "ap_invoice", 0.9, "pending", std::nullopt, {upload}, {fd}, 1, 1,
       [](Harness& e) { EXPECT_EQ(e.col("uploaded_at"), std::nullopt); }},
      {"extraction sent whole with no reply is never sent again",
       [](Harness& e) { e.api->upload.always(ApiError::connection_lost("timed out", CallOutcome::OutcomeUnknown)); },
       "ap_invoice", 0.9, "error", UPLOAD_REPLY_LOST_MESSAGE, {upload}, {fd}, 0, 1,
       [](Harness& e) {
         // The request went out whole, so the document may well have arrived. The time is recorded
         // although no reply came, and it is what separates this row from one that was cut short,
         // where `uploaded_at` stays NULL.
         EXPECT_EQ(e.col("uploaded_at"), format_rfc3339(test::fixed_time()));
         EXPECT_TRUE(test::run(is_duplicate(e.db, sha256_hex(test::read_file(e.file))))) << "it still counts as seen";
       }},
      {"extraction answered 200 with an unreadable body is never sent again",
       [](Harness& e) {
         // The same ending as a lost reply, but the breaker stays at 0: a server that answers 200
         // is reachable, even if its body cannot be read.
         e.api->upload.always(ApiError::server_error("error decoding response body", CallOutcome::OutcomeUnknown));
       },
       "ap_invoice", 0.9, "error", UPLOAD_REPLY_LOST_MESSAGE, {upload}, {fd}, 0, 0},
      {"bank import sent whole with no reply is never sent again",
       [bank](Harness& e) {
         bank(e);
         e.api->bank_import.always(ApiError::connection_lost("reset", CallOutcome::OutcomeUnknown));
       },
       "receipt", 0.5, "error", UPLOAD_REPLY_LOST_MESSAGE, {classify, import}, {fd}, 0, 1},
      {"extraction with an expired key", [](Harness& e) { e.api->upload.always(ApiError::auth_expired()); },
       "ap_invoice", 0.9, "pending", std::nullopt, {upload}, {fd, cs}, 1, 1},
      {"extraction rejected",
       [](Harness& e) { e.api->upload.always(ApiError::entry_rejected({})); }, "ap_invoice", 0.9, "error",
       "Validation failed: ", {upload}, {fd}, 0, 0},
      {"auto-post approved",
       [](Harness& e) { e.seed_vendor(1000.0); }, "ap_invoice", 0.9, "auto_posted", std::nullopt, {upload, post},
       {fd, eu}, 0, 0,
       [](Harness& e) {
         EXPECT_EQ(e.col("quorvik_entry_id"), "je-1");
         EXPECT_EQ(e.col("quorvik_entry_type"), "ap_invoice");
         // The post names the invoice that the extraction returned, so it can be made only after
         // the upload has succeeded.
         EXPECT_EQ(e.api->calls("auto_post_invoice")[0].argument, "inv-1");
         EXPECT_EQ(test::query_int(e.db, "SELECT invoice_count FROM vendor_averages"), 2);
         // The seeded 1000 and the extracted 1180 make 2180 over two invoices, which is 1090.
         EXPECT_EQ(test::query_text(e.db, "SELECT CAST(average_amount AS TEXT) FROM vendor_averages"), "1090.0");
         EXPECT_EQ(e.events->payloads("entry-updated")[0],
                   (Json{{"entry_id", *e.entry_id()},
                         {"entry_url", "https://app.example/je-1"},
                         {"quorvik_entry_id", "je-1"},
                         {"status", "auto_posted"}}));
       }},
      {"auto-post blocked by the amount",
       [](Harness& e) {
         e.seed_vendor(1000.0);
         // 125000 against an average of 1000 is held back as an anomaly. The vendor is known this
         // time, so the amount is the sole reason.
         e.api->upload.always(extraction(125000.0));
       },
       "ap_invoice", 0.9, "pending", std::nullopt, {upload}, {fd, eu}, 0, 0,
       [](Harness& e) {
         EXPECT_EQ(e.icol("is_amount_anomaly"), 1);
         EXPECT_EQ(e.icol("is_new_vendor"), 0);
         EXPECT_EQ(e.events->payloads("entry-updated")[0]["reasons"],
                   "[AmountAnomaly { amount: 125000.0, average: 1000.0 }]");
         // The blocked amount is not added to the vendor's average. If it were, (1000 + 125000) /
         // 2 = 63000 would make the next large invoice look normal.
         EXPECT_EQ(test::query_int(e.db, "SELECT invoice_count FROM vendor_averages"), 1);
       }},
      {"auto-post refused by the service",
       [](Harness& e) {
         e.seed_vendor(1000.0);
         e.api->auto_post.always(ApiError::entry_rejected({"duplicate"}));
       },
       "ap_invoice", 0.9, "pending", "Auto-post failed: Entry rejected: duplicate", {upload, post}, {fd, eu}, 0, 0,
       [](Harness& e) {
         // There is no `reasons` key in this payload: the checks passed and the service said no,
         // so the explanation is in the row's error message instead.
         EXPECT_EQ(e.events->payloads("entry-updated")[0],
                   (Json{{"entry_id", *e.entry_id()}, {"needs_review", true}, {"status", "pending"}}));
       }},
      {"auto-post with its outcome unknown waits for review as maybe posted",
       [](Harness& e) {
         e.seed_vendor(1000.0);
         // Posting again could book the invoice twice, so the row goes to review with a message
         // that says it may be posted. Unlike a lost upload, this does not count against the
         // breaker.
         e.api->auto_post.always(ApiError::connection_lost("timed out", CallOutcome::OutcomeUnknown));
       },
       "ap_invoice", 0.9, "pending",
       std::string(AUTO_POST_MAY_BE_DONE_MESSAGE) + " (Quorvik connection lost: timed out)", {upload, post},
       {fd, eu}, 0, 0,
       [](Harness& e) {
         EXPECT_EQ(e.events->payloads("entry-updated")[0],
                   (Json{{"entry_id", *e.entry_id()},
                         {"needs_review", true},
                         {"reasons", AUTO_POST_MAY_BE_DONE_REASON},
                         {"status", "pending"}}));
       }},
      {"auto-post refused as already posted waits for review as maybe posted",
       [](Harness& e) {
         e.seed_vendor(1000.0);
         // A conflict means that the entry may already exist, so it ends like the unknown outcome
         // above and not like a plain refusal. The service's own words are kept in brackets.
         e.api->auto_post.always(ApiError::conflict({"already posted"}));
       },
       "ap_invoice", 0.9, "pending",
       std::string(AUTO_POST_MAY_BE_DONE_MESSAGE) + " (Entry rejected: already posted)", {upload, post}, {fd, eu}, 0,
       0, [](Harness& e) { EXPECT_EQ(e.events->payloads("entry-updated")[0]["reasons"], AUTO_POST_MAY_BE_DONE_REASON); }},
      {"extraction not a draft goes to review with no reasons",
       [](Harness& e) {
         auto r = extraction();
         // The vendor is not seeded, yet the reasons are an empty list and not `[NewVendor]`: an
         // extraction that is not a draft goes to review on its status alone.
         r.status = "needs_review";
         e.api->upload.always(r);
       },
       "ap_invoice", 0.9, "pending", std::nullopt, {upload}, {fd, eu}, 0, 0,
       [](Harness& e) { EXPECT_EQ(e.events->payloads("entry-updated")[0]["reasons"], "[]"); }},
      {"classification refused keeps the reason but not the error status",
       [](Harness& e) { e.api->classify.always(ApiError::entry_rejected({"unreadable"})); }, "receipt", 0.5,
       "pending", "Validation failed: unreadable", {classify, upload}, {fd, eu}, 0, 0,
       [](Harness& e) {
         // With no answer from the service the local guess is used after all, for the row and for
         // the upload. A failed classification costs accuracy but does not stop the file.
         EXPECT_EQ(e.col("classified_as"), "receipt");
         EXPECT_EQ(e.api->calls("upload_and_extract")[0].extra, "receipt");
       }},
      {"classification fails with a server error: the row keeps the message and the file goes on",
       [](Harness& e) { e.api->classify.always(ApiError::server_error("HTTP 500")); }, "receipt", 0.5, "pending",
       "Quorvik server error: HTTP 500", {classify, upload}, {fd, eu}, 0, 0,
       [](Harness& e) { EXPECT_EQ(e.api->calls("upload_and_extract")[0].extra, "receipt"); }},
      {"classification loses the connection: the file is parked, not uploaded",
       [](Harness& e) { e.api->classify.always(ApiError::connection_lost("timed out", CallOutcome::OutcomeUnknown)); },
       "receipt", 0.5, "pending", std::nullopt, {classify}, {fd}, 1, 1,
       [](Harness& e) {
         EXPECT_EQ(test::query_text(e.db, "SELECT local_classification FROM offline_queue"), "receipt");
         // Classification changes nothing on the service that a repeat could double, so even an
         // unknown outcome is parked and not ended. No upload began, so none is recorded.
         EXPECT_EQ(e.col("uploaded_at"), std::nullopt);
       }},
      {"classification with an expired key tells the page and ends the file's processing",
       [](Harness& e) { e.api->classify.always(ApiError::auth_expired()); }, "receipt", 0.5, "pending", std::nullopt,
       {classify}, {fd, cs}, 1, 1},
      {"extraction dropped before any reply byte is parked, flagged, its doubt kept",
       [](Harness& e) { e.api->upload.always(ApiError::connection_lost("reset", CallOutcome::Dropped)); },
       "ap_invoice", 0.9, "pending", std::nullopt, {upload}, {fd}, 1, 1,
       [](Harness& e) {
         // A connection dropped before any reply leaves some doubt about whether the upload
         // arrived. The file is parked for another try, but the row carries a duplicate warning so
         // that the doubt is visible to whoever looks at the result.
         EXPECT_EQ(e.icol("is_duplicate_warning"), 1);
         EXPECT_EQ(e.col("uploaded_at"), std::nullopt) << "its second sending is recorded when it begins";
         EXPECT_TRUE(test::run(is_duplicate(e.db, sha256_hex(test::read_file(e.file)))));
       }},
      {"bank import dropped before any reply byte is never sent again",
       [bank](Harness& e) {
         bank(e);
         // The same drop that parks an invoice ends a bank import. Here the file is not queued,
         // and the user is told that the reply was lost.
         e.api->bank_import.always(ApiError::connection_lost("reset", CallOutcome::Dropped));
       },
       "receipt", 0.5, "error", UPLOAD_REPLY_LOST_MESSAGE, {classify, import}, {fd}, 0, 1},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    // A new database, queue, breaker and event list each time. Sharing them would break the
    // single-row queries and carry breaker failures from one scenario into the next.
    Harness e;
    e.init();
    // Runs after `init`, because several setups update rows that seeding has just made.
    if (s.setup) s.setup(e);
    auto r = e.process(s.local_type, s.local_confidence);
    // Even the scenarios that end in 'error' return success here: the engine has dealt with the
    // file. A failure of the call itself is kept for cases such as a full queue, tested further
    // down.
    ASSERT_TRUE(r.ok()) << r.error().full_text();
    EXPECT_EQ(e.col("status"), s.status);
    EXPECT_EQ(e.col("error_message"), s.error_message);
    EXPECT_EQ(e.api->operations(), s.operations);
    // Every ending in 'error' is told to the page, like every other ending.
    auto events = s.events;
    // The table leaves this event out of the error rows, so it is added here as the last one. A
    // new scenario that ends in 'error' should not list it itself.
    if (std::string(s.status) == "error") events.push_back(ENTRY_UPDATED_EVENT);
    EXPECT_EQ(e.events->names(), events);
    EXPECT_EQ(test::run(e.queue->count()), s.queued);
    EXPECT_EQ(e.breaker->consecutive_failures(), s.breaker_failures);
    if (s.check) s.check(e);
  }
}

TEST_F(Engine, FileDetectedPayloadAndRow) {
  // The byte 0xFF never occurs in valid UTF-8, whereas a Linux file name may contain it. The JSON
  // library throws when it has to write such a string, so the name must be repaired before it
  // reaches an event.
  auto odd = dir.write("inv\xFF.pdf", "raw name");
  auto in = input("ap_invoice", 0.9, odd);
  in.file_name = "inv\xFF.pdf";
  ASSERT_TRUE(test::run(engine->process_file(events, in)).ok());
  // The clock stands still during the test, so the event, the two times of the row and the
  // folder's last sync can all be compared with this one value.
  const std::string t = format_rfc3339(test::fixed_time());
  const std::string lossy_path = (dir.path() / "inv\uFFFD.pdf").string();
  // Keys in byte order; the name that is not UTF-8 is sent lossily, never thrown.
  EXPECT_EQ(events->events()[0].payload_json,
            Json({{"classified_as", "ap_invoice"},
                  {"file_hash", in.file_hash},
                  {"file_name", "inv\uFFFD.pdf"},
                  {"file_path", lossy_path},
                  {"file_size", 16},
                  {"folder_id", "f1"},
                  {"timestamp", t}})
                .dump());
  EXPECT_EQ(col("file_name"), "inv\uFFFD.pdf");
  EXPECT_EQ(col("file_path"), lossy_path);
  EXPECT_EQ(col("detected_at"), t);
  EXPECT_EQ(col("created_at"), t);
  EXPECT_EQ(test::query_text(db, "SELECT last_sync_at FROM folder_configs"), t);
}

// The folder's routing is read before the row and the first event are written. An unknown folder
// therefore leaves no trace that would need cleaning up.
TEST_F(Engine, StopsBeforeWritingWhenTheFolderIsUnknown) {
  auto in = input("ap_invoice", 0.9, file);
  in.folder_id = "missing";
  auto r = test::run(engine->process_file(events, in));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Failed to get folder routing");
  EXPECT_EQ(test::query_int(db, "SELECT COUNT(*) FROM sync_history"), 0);
  EXPECT_TRUE(events->events().empty());
}

TEST_F(Engine, FileThatCannotBeParkedIsMarkedError) {
  for (int i = 0; i < 3; ++i) breaker->record_failure();
  // One transaction around the 500 inserts, so the database commits once and not once for each
  // row.
  std::string sql = "BEGIN;";
  for (int i = 0; i < 500; ++i)
    sql += "INSERT INTO offline_queue (id, folder_config_id, profile_id, file_path, file_hash, file_name, "
           "file_size_bytes, file_extension, queued_at, created_at) VALUES ('q" + std::to_string(i) +
           "', 'f1', 'p1', '/x', 'h', 'x', 1, 'pdf', 'x', 'x');";
  test::exec_sql(db, sql + "COMMIT;");
  // The open breaker wants to park the file and the queue has no room. By then the row exists, so
  // it must be moved to 'error': a pending row without a queue item would wait forever.
  auto r = process();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Offline queue is full (max 500 items)");
  EXPECT_EQ(col("status"), "error");
  EXPECT_EQ(col("error_message"), "Offline queue is full (max 500 items)");
  // The file was still seen and recorded, so the counter keeps its 1 although parking failed.
  EXPECT_EQ(test::query_int(db, "SELECT files_processed FROM folder_configs"), 1);
}

TEST_F(Engine, ProfileCredentials) {
  auto ok = test::run(engine->get_profile_credentials("p1"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->base_url, "http://127.0.0.1:1");
  EXPECT_EQ(ok->authorization, "Bearer qk_test_key");

  test::exec_sql(db, "UPDATE profiles SET is_active = 0 WHERE id = 'p1'");
  // A switched-off profile and one that does not exist give the same message, so callers cannot
  // tell the two apart by it.
  for (const char* id : {"p1", "nobody"}) {
    auto r = test::run(engine->get_profile_credentials(id));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Profile not found or not active") << id;
  }
  // The profile lookup comes before the vault, so the profile must be active again for the missing
  // credentials to be reached.
  test::exec_sql(db, "UPDATE profiles SET is_active = 1 WHERE id = 'p1'");
  ASSERT_TRUE(test::run(auth->delete_credentials("ref-p1")).ok());
  auto r = test::run(engine->get_profile_credentials("p1"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Failed to get auth header from vault");
  // The vault's own error is kept as the cause beneath the general message.
  ASSERT_TRUE(r.error().cause);
}

// A claim is an object that marks a fingerprint as taken for as long as it lives. The test checks
// that it excludes a second taker, that moving it hands over the duty to release, and that the
// history takes over once the file is processed.
TEST_F(Engine, FingerprintClaims) {
  const std::string h(64, 'c');
  auto first = engine->claim_file(h);
  ASSERT_TRUE(first);
  EXPECT_FALSE(engine->claim_file(h)) << "a second taker sees the file as taken";
  EXPECT_FALSE(test::run(engine->claim_new_file(h, file)));
  { auto moved = std::move(*first); }
  // The moved-to claim has already let go of the fingerprint at the end of the block above. This
  // clears the emptied one left in `first`.
  first.reset();
  EXPECT_FALSE(engine->is_in_flight(h));
  // The returned claim is a temporary and ends with this statement, so the fingerprint is free
  // again straight away.
  EXPECT_TRUE(test::run(engine->claim_new_file(h, file)));

  // Once processed, the history makes it a duplicate.
  ASSERT_TRUE(process().ok());
  EXPECT_FALSE(test::run(engine->claim_new_file(sha256_hex(test::read_file(file)), file)));
  // A refusal as a duplicate must give the claim back too. A fingerprint left in flight would
  // block later takers for good.
  EXPECT_FALSE(engine->is_in_flight(sha256_hex(test::read_file(file))));
}

// A pass that had to wait for the path takes the file as it is when its turn comes: the
// bytes it fingerprinted before waiting may have been replaced (and sent) meanwhile, and
// taking them on would record a document that never went out.
TEST_F(Engine, APassThatWaitedForThePathTakesTheFileAsItIsThen) {
  const std::string before = sha256_hex(test::read_file(file));
  auto first = test::run(engine->claim_new_file(before, file));
  ASSERT_TRUE(first);
  auto waiting = asio::co_spawn(test::test_runtime().executor(), engine->claim_new_file(before, file), asio::use_future);
  // The wait has to time out: if the second claim were refused at once or granted, the future
  // would be ready within the 100 ms.
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "the path is held";
  dir.write("invoice_1.pdf", "%PDF-1.4 invoice, saved again");
  // The file is rewritten before this release, so the waiting pass cannot run in between and see
  // the old bytes.
  first.reset();
  auto second = waiting.get();
  ASSERT_TRUE(second);
  // The claim carries the fingerprint of the new contents, not the one passed in. Callers should
  // therefore take the hash from the claim when they may have waited.
  EXPECT_EQ(second->hash(), sha256_hex(std::string("%PDF-1.4 invoice, saved again")));
}

// One taker of the file: the claim and the duplicate check, then the processing.
Task<int> take_file(std::shared_ptr<SyncEngine> engine, std::shared_ptr<EventEmitter> events, FileToProcess file) {
  // The claim stays alive in this coroutine until `process_file` is done, by which time the row is
  // in the history. Dropping it earlier would open a gap in which a second taker sees neither. The
  // arguments are taken by value because the coroutine goes on after the caller's statement has
  // ended.
  auto claim = co_await engine->claim_new_file(file.file_hash, file.file_path);
  if (!claim) co_return 0;
  auto r = co_await engine->process_file(events, std::move(file));
  co_return r.ok() ? 1 : 0;
}

// Which of the two wins is left open: the test adds up their results and expects exactly one to
// have processed the file.
TEST_F(Engine, TwoTakersOfOneFileProcessItOnce) {
  auto ex = test::test_runtime().executor();
  std::future<int> a, b;
  {
    // With the database held, both takers get as far as they can before either has
    // written a row: without the claim both would pass the duplicate check.
    auto held = db->try_lock();
    ASSERT_TRUE(held);
    a = asio::co_spawn(ex, take_file(engine, events, input("ap_invoice", 0.9, file)), asio::use_future);
    b = asio::co_spawn(ex, take_file(engine, events, input("ap_invoice", 0.9, file)), asio::use_future);
    // Time for both tasks to reach the locked database. The lock is let go at the end of this
    // block, and it has to be before `get`, which would otherwise wait forever.
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(a.get() + b.get(), 1);
  EXPECT_EQ(test::query_int(db, "SELECT COUNT(*) FROM sync_history"), 1);
  EXPECT_EQ(api->count("upload_and_extract"), 1u);
  // Later takers find it in the history.
  EXPECT_EQ(test::run(take_file(engine, events, input("ap_invoice", 0.9, file))), 0);
}

// ---- the drain's retry of a parked file ----

struct Retry : Engine {
  // Reads the one item that is due without removing it: later tests still count it in the queue
  // after a failed retry. On an empty queue it reports the failure and returns a blank item, so
  // that `front` is not called on nothing.
  OfflineQueueItem parked() {
    auto items = test::run(queue->dequeue_ready());
    EXPECT_TRUE(items.ok());
    EXPECT_EQ(items->size(), 1u);
    return items->empty() ? OfflineQueueItem{} : items->front();
  }
  // Opens the breaker so that the file is parked without a service call, then closes it so that
  // the retry can go out. The events are cleared, so the lists checked later hold just what the
  // retry sent.
  void park_while_offline(const std::string& type, double confidence) {
    for (int i = 0; i < 3; ++i) breaker->record_failure();
    ASSERT_TRUE(process(type, confidence).ok());
    breaker->record_success();
    events->clear();
  }
};

TEST_F(Retry, ParkedBankStatementIsImported) {
  auto statement = dir.write("hdfc_statement.csv", "Date,Narration,Debit,Credit,Balance\n");
  // `process` takes whatever `file` points to, so the statement must be put there before it is
  // parked.
  file = statement;
  set_bank_account("'acct-9'");
  park_while_offline("bank_statement", 0.85);
  auto item = parked();
  EXPECT_TRUE(is_spool_path(queue->spool(), item.file_path));
  EXPECT_EQ(std::filesystem::path(item.file_path).filename(), "hdfc_statement.csv");

  auto r = test::run(engine->retry_offline_item(events, item));
  ASSERT_TRUE(r.ok()) << r.error().full_text();
  // No classification call: the name and the header line are enough for the local guess, and the
  // retry goes straight to the import.
  EXPECT_EQ(api->operations(), std::vector<std::string>{"import_bank_statement"});
  EXPECT_EQ(col("status"), "auto_posted");
  EXPECT_EQ(col("quorvik_entry_type"), "bank_import");
  EXPECT_EQ(events->names(), std::vector<std::string>{"entry-updated"});
  EXPECT_EQ(test::query_int(db, "SELECT COUNT(*) FROM sync_history"), 1) << "the parked row was resumed";
}

// A retry is not cut down to the upload. It classifies, extracts, checks the vendor and posts, and
// it updates the row made when the file was parked: there is no second file-detected event.
TEST_F(Retry, ResumedInvoiceGoesThroughTheWholeOutcome) {
  park_while_offline("ap_invoice", 0.6);
  seed_vendor(1000.0);
  auto r = test::run(engine->retry_offline_item(events, parked()));
  ASSERT_TRUE(r.ok()) << r.error().full_text();
  // Named invoice_1.pdf: the fresh local guess is 0.7, so the service classifies it.
  EXPECT_EQ(api->operations(), (std::vector<std::string>{"classify_document", "upload_and_extract",
                                                         "auto_post_invoice"}));
  EXPECT_EQ(col("status"), "auto_posted");
  EXPECT_EQ(events->names(), std::vector<std::string>{"entry-updated"});
}

// A failed retry is reported to the caller, and the engine leaves the queue item alone. The
// counting and the delay are a separate step, made here by hand with `mark_failed`.
TEST_F(Retry, FailingRetryBacksOffWithoutASecondQueueRow) {
  park_while_offline("ap_invoice", 0.9);
  api->classify.always(ClassificationResponse{"ap_invoice", 0.9});
  api->upload.always(ApiError::connection_lost("refused"));
  auto item = parked();
  auto r = test::run(engine->retry_offline_item(events, item));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Quorvik connection lost: refused");
  // The count starts from zero because `park_while_offline` recorded a success, so this 1 comes
  // from the retry alone.
  EXPECT_EQ(breaker->consecutive_failures(), 1u);
  EXPECT_EQ(test::run(queue->count()), 1) << "not parked a second time";
  EXPECT_EQ(col("status"), "pending");

  // What the drain then does with the failure.
  auto failed_at = clock->wall_now();
  ASSERT_TRUE(test::run(queue->mark_failed(item.id, r.error().message)).ok());
  EXPECT_EQ(test::query_int(db, "SELECT retry_count FROM offline_queue"), 1);
  // The first failure puts the next try 120 seconds after the moment of failing, read from the
  // same clock just before the call.
  EXPECT_EQ(test::query_text(db, "SELECT next_retry_at FROM offline_queue"), format_rfc3339(failed_at + 120s));
  EXPECT_EQ(test::query_text(db, "SELECT last_error FROM offline_queue"), "Quorvik connection lost: refused");
}

TEST_F(Retry, ExpiredKeyFailsTheRetryAndTellsThePage) {
  park_while_offline("ap_invoice", 0.9);
  api->upload.always(ApiError::auth_expired());
  auto r = test::run(engine->retry_offline_item(events, parked()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "API key expired \u2014 please re-enter");
  EXPECT_EQ(events->names(), std::vector<std::string>{"connection-status"});
  // The item stays queued, so the file can still go out after the user has entered a new key.
  EXPECT_EQ(test::run(queue->count()), 1);
}

TEST_F(Retry, RejectedOnRetryEndsTheItemWithAnErrorRow) {
  park_while_offline("ap_invoice", 0.9);
  api->upload.always(ApiError::server_error("HTTP 500"));
  auto r = test::run(engine->retry_offline_item(events, parked()));
  // Success here means that the item is finished, not that the document was accepted. Reporting a
  // failure would make the drain try again a file whose row has already ended in 'error'.
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(col("status"), "error");
  EXPECT_EQ(col("error_message"), "Quorvik server error: HTTP 500");
}

TEST_F(Retry, ADecidedRowDropsTheItemAndWithoutARowTheWholeProcessingRuns) {
  park_while_offline("ap_invoice", 0.9);
  // Its row ended meanwhile: the parked file is never sent.
  test::exec_sql(db, "UPDATE sync_history SET status = 'error'");
  // The engine answers with success but does not remove the item itself: `parked()` below still
  // finds it, so in this case the removal is up to the caller.
  auto r = test::run(engine->retry_offline_item(events, parked()));
  ASSERT_TRUE(r.ok()) << r.error().full_text();
  EXPECT_TRUE(api->calls().empty());
  EXPECT_TRUE(events->names().empty());

  // No row at all (the history was cleared): the whole processing, after the duplicate check.
  test::exec_sql(db, "DELETE FROM sync_history");
  r = test::run(engine->retry_offline_item(events, parked()));
  ASSERT_TRUE(r.ok()) << r.error().full_text();
  EXPECT_EQ(test::query_int(db, "SELECT COUNT(*) FROM sync_history"), 1);
  // With no row to resume, the file is announced again like a new one, followed by its result. Its
  // vendor is new, so that result is a review and not a post.
  EXPECT_EQ(events->names(), (std::vector<std::string>{"file-detected", "entry-updated"}));
  EXPECT_EQ(test::run(queue->count()), 0) << "the result settled the item with the row";

  // The whole processing while offline again does not park a second copy.
  park_while_offline("ap_invoice", 0.9);
  // `park_while_offline` closed the breaker again, so it has to be reopened to make the retry meet
  // an offline service.
  for (int i = 0; i < 3; ++i) breaker->record_failure();
  test::exec_sql(db, "DELETE FROM sync_history");
  r = test::run(engine->retry_offline_item(events, parked()));
  // A first processing would park the file and report success. The retry must fail instead, since
  // its file is already in the queue and a second copy would be sent twice.
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(test::run(queue->count()), 1);
}

TEST_F(Retry, UnreadableRoutingOrCredentialsFailTheRetry) {
  park_while_offline("ap_invoice", 0.9);
  auto item = parked();
  ASSERT_TRUE(test::run(auth->delete_credentials("ref-p1")).ok());
  auto r = test::run(engine->retry_offline_item(events, item));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Failed to get auth header from vault");
  // Changes just this copy of the item, not the queue. The credentials are still missing, yet the
  // error is now about the folder, so the routing is read before the vault.
  item.folder_config_id = "gone";
  r = test::run(engine->retry_offline_item(events, item));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Failed to get folder routing");
  // Both failures come before the first service call, so nothing was sent in either case and the
  // item can be tried again without doubt.
  EXPECT_TRUE(api->calls().empty());
}

}  // namespace
}  // namespace quorvik
