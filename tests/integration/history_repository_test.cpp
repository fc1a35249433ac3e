/*
 * Runs the sync history repository and its CSV export against real SQLite databases in temporary
 * folders. A test seeds rows, through the repository's own insert or with direct SQL where a value
 * must be odd or damaged, calls the repository, and compares the stored columns, returned pages,
 * errors or log lines. Much of it rests on the pending state: result writers take a row while it
 * is pending and answer "refused" once a decision stands. The later tests cover paging with
 * unreadable rows, totals that must follow changes from this or another connection, and an export
 * that reads a committed snapshot without the database lock.
 */
#include "integration/repo_support.h"

#include "db/history_csv.h"
#include "db/history_repository.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>

using namespace quorvik;
using namespace quorvik::repo_test;
using quorvik::test::LogCapture;
using quorvik::test::TempDir;

namespace {

// Both expr and id are pasted into the SQL as they are, so they must be literals without stray
// quotes. In SQLite one NULL operand makes a whole || chain NULL, which is why a column expected
// to be NULL is wrapped in COALESCE by the caller.
std::string row_text(const DatabasePtr& db, const std::string& id, const std::string& expr) {
  return test::query_text(db, fmt::format("SELECT {} FROM sync_history WHERE id = '{}'", expr, id)).value_or("<none>");
}

// A result writer's three answers: the row took it, a decision came first, the write failed.
bool took(const Result<bool>& r) { return r.ok() && *r; }
bool refused(const Result<bool>& r) { return r.ok() && !*r; }

// Keeps the order of the items, so comparing the result with a list checks the sorting as well as
// the membership.
std::vector<std::string> ids_of(const std::vector<Json>& items) {
  std::vector<std::string> out;
  for (auto& i : items) out.push_back(i["id"]);
  return out;
}

}  // namespace

// The steps build on one another: h1 must stay pending through the classification, extraction,
// flag and message updates, and the first posting then closes it to the later result writers.
// Moving mark_auto_posted up would turn the accepted writes into refusals.
TEST(HistoryRepo, UpdatesChangeOnlyTheirColumns) {
  TempDir dir;
  auto db = seeded_database(dir);
  HistoryRepository history(db);
  // Filled by position, so the order must match the struct's fields. The same object later serves
  // as the template for h2 and h3, which differ in their id alone.
  NewHistoryEntry e{"h1", "f1", "p1", "e1", "/data/inv/a.pdf", "a.pdf", std::string(64, 'a'), 2048, "pdf",
                    "ap_invoice", 0.6, "local_heuristic", "2026-04-01T09:00:00+00:00", std::nullopt};
  ASSERT_TRUE(test::run(history.insert_history_entry(e)));
  // The entry carries one timestamp, and the insert puts it in both detected_at and created_at.
  EXPECT_EQ(row_text(db, "h1", "status || '|' || detected_at || '|' || created_at || '|' || currency"),
            "pending|2026-04-01T09:00:00+00:00|2026-04-01T09:00:00+00:00|INR");
  // A second insert with the same id fails on the key. The outer message is the repository's own
  // sentence, while SQLite's text is kept one level down in cause.
  auto again = test::run(history.insert_history_entry(e));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Failed to insert sync history entry");
  EXPECT_EQ(again.error().cause->message, "UNIQUE constraint failed: sync_history.id");

  // Capture begins after the deliberate insert failure, so the check for an empty log at the end
  // covers the updates alone, refused ones included.
  LogCapture logs;
  test::run(history.update_classification("h1", "receipt", 0.95, "api_classification"));
  EXPECT_EQ(row_text(db, "h1", "classified_as || '|' || classification_confidence || '|' || classification_source || "
                               "'|' || status"),
            "receipt|0.95|api_classification|pending");

  // No upload mark came before this, so the result's own time fills uploaded_at. The second result
  // replaces the first whole: its empty vendor and amount overwrite "Acme" and 10.5 with NULL, and
  // the completion time moves from 09:00:01.5 to 09:00:02, but uploaded_at stays.
  EXPECT_TRUE(took(test::run(history.store_extraction_result("h1", std::string("Acme"), 10.5, std::string("2026-03-31"),
                                                    std::string("INV-1"), 0.9, "2026-04-01T09:00:01.5+00:00"))));
  (void)test::run(history.store_extraction_result("h1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0.7,
                                        "2026-04-01T09:00:02+00:00"));
  // uploaded_at keeps the first sending's time.
  EXPECT_EQ(row_text(db, "h1", "COALESCE(vendor_name, 'NULL') || COALESCE(amount, 'NULL') || overall_confidence || "
                               "'|' || uploaded_at || '|' || extraction_completed_at"),
            "NULLNULL0.7|2026-04-01T09:00:01.5+00:00|2026-04-01T09:00:02+00:00");
  (void)test::run(history.store_extraction_result("h1", std::string(""), 0.0, std::nullopt, std::nullopt, 0.7, "t"));
  // An empty vendor name is a value and must not turn into NULL, for which typeof would give
  // "null". This third result also leaves overall_confidence at 0.7, which the check after the
  // refused writes relies on.
  EXPECT_EQ(row_text(db, "h1", "typeof(vendor_name)"), "text");

  // SQLite joins the integer flags as digits, so true, false, true, true reads "1011". The single
  // false shows whether the amount flag was swapped with a neighbour.
  test::run(history.update_anomaly_flags("h1", AnomalyFlags{true, false, true, true}));
  EXPECT_EQ(row_text(db, "h1", "is_new_vendor || is_amount_anomaly || is_gst_mismatch || is_period_locked"), "1011");

  // Records a message without deciding the row: the status stays pending, whereas mark_entry_error
  // moves it to error.
  test::run(history.set_entry_error_message("h1", "No bank account configured"));
  EXPECT_EQ(row_text(db, "h1", "status || '|' || error_message"), "pending|No bank account configured");

  // One time argument fills both posted_at and decision_at, hence "t2" twice in the expected text.
  EXPECT_TRUE(took(test::run(history.mark_auto_posted("h1", "je-1", "journal_entry", "t2"))));
  EXPECT_EQ(row_text(db, "h1", "status || quorvik_entry_id || quorvik_entry_type || posted_at || decision_at"),
            "auto_postedje-1journal_entryt2t2");
  // A row that is no longer 'pending' keeps its state against every later result.
  EXPECT_TRUE(refused(test::run(history.mark_entry_error("h1", "Entry rejected: bad"))));
  EXPECT_TRUE(refused(test::run(history.mark_bank_imported("h1", "bi-1", "t3"))));
  // The refused calls carry values unlike the stored ones (confidence 0.1, entry je-2, times t3 to
  // t5), so a write that slipped through would show in the check below.
  EXPECT_TRUE(refused(test::run(history.store_extraction_result("h1", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                     0.1, "t4"))));
  EXPECT_TRUE(refused(test::run(history.mark_auto_posted("h1", "je-2", "journal_entry", "t5"))));
  // Reads as auto_posted, je-1, t2, 0.7 and the message set earlier. Posting does not clear an
  // error message that was already on the row.
  EXPECT_EQ(row_text(db, "h1", "status || quorvik_entry_id || posted_at || overall_confidence || error_message"),
            "auto_postedje-1t20.7No bank account configured");

  auto h2 = e;
  h2.id = "h2";
  ASSERT_TRUE(test::run(history.insert_history_entry(h2)));
  // Stamps uploaded_at with t3. The bank import that follows keeps that time, puts its own t3.5 in
  // posted_at, and sets the confidence to 1.0 without any extraction result.
  EXPECT_TRUE(took(test::run(history.mark_upload_sent("h2", "t3"))));
  EXPECT_TRUE(took(test::run(history.mark_bank_imported("h2", "bi-1", "t3.5"))));
  EXPECT_EQ(row_text(db, "h2", "status || quorvik_entry_type || overall_confidence || uploaded_at || posted_at"),
            "auto_postedbank_import1.0t3t3.5");
  EXPECT_TRUE(refused(test::run(history.mark_upload_sent("h2", "t6")))) << "nothing is sent for a decided row";
  auto h3 = e;
  h3.id = "h3";
  ASSERT_TRUE(test::run(history.insert_history_entry(h3)));
  // From pending, the error status and its message are written by the one call.
  EXPECT_TRUE(took(test::run(history.mark_entry_error("h3", "Entry rejected: bad"))));
  EXPECT_EQ(row_text(db, "h3", "status || '|' || error_message"), "error|Entry rejected: bad");

  (void)test::run(history.mark_entry_error("no-such-row", "x"));  // changes nothing, says nothing
  // A refusal or an unknown id is an ordinary answer, so neither may leave a log line; failures of
  // the database itself are logged, as a later test shows.
  EXPECT_TRUE(logs.lines().empty()) << logs.joined();
}

// At start-up an upload with no result is settled by how far its marks got: one that
// reached the service whole (or a bank statement's) says "reply lost", one that only began
// is flagged and sent again; a later row of the same bytes is flagged at its insert.
TEST(HistoryRepo, UnfinishedUploadsAreSettledByTheirMarks) {
  TempDir dir;
  auto db = seeded_database(dir);
  HistoryRepository history(db);
  struct Case {
    const char* id;
    const char* type;
    bool delivered;
    bool flagged_before;
    const char* after;  // status | flag | uploaded_at kept
  };
  // An ordinary upload that merely started goes back to pending with the flag set and uploaded_at
  // cleared, whether or not it was flagged before. A delivered one becomes an error, keeps
  // uploaded_at and leaves the flag as it was. A bank statement becomes an error even without the
  // delivered mark.
  const Case cases[] = {
      {"started", "ap_invoice", false, false, "pending|1|0"},
      {"started-flagged", "ap_invoice", false, true, "pending|1|0"},
      {"delivered", "ap_invoice", true, false, "error|0|1"},
      {"delivered-flagged", "ap_invoice", true, true, "error|1|1"},
      {"bank-started", "bank_statement", false, false, "error|0|1"},
  };
  // Gives each case bytes of its own, from 'a' for "started" to 'e' for "bank-started", so no case
  // is a duplicate of another. The delivered row gets 'c', which the insert after the settling
  // reuses.
  char hash = 'a';
  for (const auto& c : cases) {
    NewHistoryEntry e{c.id, "f1", "p1", "e1", std::string("/data/inv/") + c.id, c.id, std::string(64, hash++), 10,
                      "pdf", c.type, 0.9, "local_heuristic", "2026-04-01T09:00:00+00:00", std::nullopt};
    ASSERT_TRUE(test::run(history.insert_history_entry(e)));
    // All five rows start from the same mark; the cases differ in what is added after it.
    ASSERT_TRUE(test::run(history.mark_upload_sent(c.id, "t1")));
    if (c.delivered) test::run(history.mark_upload_delivered(c.id, "t2"));
    // Set by direct SQL so that the flag already stands when the settling runs.
    if (c.flagged_before) test::exec_sql(db, fmt::format("UPDATE sync_history SET is_duplicate_warning = 1 WHERE id = '{}'", c.id));
  }
  // Has to run after all the rows are in place, since one call settles the whole table.
  auto settled = test::run(history.settle_lost_replies("lost"));
  ASSERT_TRUE(settled);
  // Three files end as errors (both delivered ones and the bank statement), and the two started
  // ones are listed for sending again: 3 + 2 accounts for the five cases.
  EXPECT_EQ(settled->file_names.size(), 3u);
  EXPECT_EQ(settled->resent.size(), 2u);
  for (const auto& c : cases)
    EXPECT_EQ(row_text(db, c.id, "status || '|' || is_duplicate_warning || '|' || (uploaded_at IS NOT NULL)"), c.after)
        << c.id;

  // The bytes of a "reply lost" row, taken again under another name, are flagged at once.
  NewHistoryEntry again{"again", "f1", "p1", "e1", "/data/inv/again.pdf", "again.pdf", std::string(64, 'c'), 10,
                        "pdf", "ap_invoice", 0.9, "local_heuristic", "2026-04-01T10:00:00+00:00", std::nullopt};
  // Shares its 64 'c' characters with the "delivered" row, which the settling has just turned into
  // an error.
  ASSERT_TRUE(test::run(history.insert_history_entry(again)));
  // Joining with an empty string turns the integer flag into text for the comparison.
  EXPECT_EQ(row_text(db, "again", "'' || is_duplicate_warning"), "1");
  // A flagged row is not flagged for a resend a second time: the second doubt ends it.
  ASSERT_TRUE(test::run(history.mark_upload_sent("again", "t3")));
  EXPECT_TRUE(refused(test::run(history.flag_for_resend("again"))));
  EXPECT_TRUE(refused(test::run(history.flag_for_resend("started")))) << "flagged already at start-up";
}

TEST(HistoryRepo, FailedUpdatesAreLoggedAndLookupsGiveNeutralValues) {
  TempDir dir;
  // This database has no sync_history table, so each statement on it fails inside SQLite rather
  // than matching no row.
  HistoryRepository history(test::bare_database(dir));
  LogCapture logs;
  // The call's answer is not looked at here; the failure is checked through the log line further
  // down.
  test::run(history.update_classification("h", "t", 0.5, "s"));
  // A failed result write answers the database's error, never "no row changed".
  auto stored = test::run(history.store_extraction_result("h", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, "t"));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message, "no such table: sync_history");
  test::run(history.set_entry_error_message("h", "m"));
  // EXPECT_FALSE on a Result tests for an error. A refusal would be a successful Result holding
  // false and would not pass here.
  EXPECT_FALSE(test::run(history.mark_entry_error("h", "m")));
  test::run(history.update_anomaly_flags("h", {}));
  // One expected warning for each of the five updates above, all ending in the same SQLite text.
  for (const char* line : {"Failed to update classification", "Failed to update extraction",
                           "Failed to set error message", "Failed to set error status", "Failed to update flags"}) {
    EXPECT_TRUE(logs.contains(fmt::format("[warning] quorvik_desktop_lib::db::repositories: {}: no such table: "
                                          "sync_history",
                                          line)))
        << line;
  }
  // These two lookups turn a database failure into 0 and "nothing found", so a caller cannot tell
  // a broken table from an empty queue by their answer. The entry lookup below keeps its error.
  EXPECT_EQ(test::run(history.count_pending_entries()), 0u);
  EXPECT_EQ(test::run(history.find_pending_entry_by_hash("abc")), std::nullopt);
  // map_entry_not_found puts "Database error: " before a real failure; for a missing row it gives
  // "Entry not found", as the entry tests show.
  EXPECT_EQ(map_entry_not_found(test::run(history.get_entry_file("h")).error()).message,
            "Database error: no such table: sync_history");
}

TEST(HistoryRepo, PendingCountAndLookupByHash) {
  TempDir dir;
  auto db = seeded_database(dir);
  HistoryRepository history(db);
  EXPECT_EQ(test::run(history.count_pending_entries()), 0u);
  // Three decided rows share the hash, one per final status. None may match, so a file whose
  // earlier row is decided is not taken for one still waiting.
  add_history(db, "a", "error", "2026-04-01T00:00:00Z", "file_hash = 'same'");
  add_history(db, "b", "auto_posted", "2026-04-01T00:00:01Z", "file_hash = 'same'");
  add_history(db, "c", "rejected", "2026-04-01T00:00:02Z", "file_hash = 'same'");
  EXPECT_EQ(test::run(history.find_pending_entry_by_hash("same")), std::nullopt);
  add_history(db, "d", "pending", "2026-04-01T00:00:03Z", "file_hash = 'same'");
  add_history(db, "e", "pending", "2026-04-01T00:00:04Z");
  // Four rows now carry this hash and "d" is the one pending among them. Row "e" is pending too
  // but has another hash, so it adds to the count of 2 without matching.
  EXPECT_EQ(test::run(history.find_pending_entry_by_hash("same")), "d");
  EXPECT_EQ(test::run(history.count_pending_entries()), 2u);
}

TEST(HistoryRepo, EntryObjectAndEntryFile) {
  TempDir dir;
  auto db = seeded_database(dir);
  // Awkward values on purpose: a NULL where the column has a default, a whole number for the
  // amount, 2 for a yes/no flag, and 1e999, which overflows a double and is stored as infinity.
  add_history(db, "h1", "pending", "2026-04-01T09:00:00Z",
              "currency = NULL, amount = 12, is_duplicate_warning = 2, error_code = 422, "
              "classification_confidence = 1e999");
  HistoryRepository history(db);

  auto entry = test::run(history.get_entry("h1"));
  ASSERT_TRUE(entry) << entry.error().message;
  // The count is the same for a row with several NULL columns: they are given as null and not left
  // out.
  EXPECT_EQ(entry->size(), 36u);
  EXPECT_EQ((*entry)["file_size_bytes"], 10);
  EXPECT_TRUE((*entry)["classified_as"].is_null());
  // The single entry shows the stored NULL as it is; the history page fills in "INR" for the same
  // case.
  EXPECT_TRUE((*entry)["currency"].is_null());
  EXPECT_TRUE((*entry)["overall_confidence"].is_null());
  // JSON has no way to write infinity, so the value goes out as null.
  EXPECT_TRUE((*entry)["classification_confidence"].is_null());  // not finite
  EXPECT_TRUE((*entry)["amount"].is_number_float());
  EXPECT_EQ((*entry)["amount"], 12.0);
  // Any non-zero number counts as true here: the stored 2 becomes a real JSON boolean, not a
  // number.
  EXPECT_EQ((*entry)["is_duplicate_warning"], true);
  EXPECT_EQ((*entry)["is_new_vendor"], false);
  EXPECT_EQ((*entry)["error_code"], 422);
  // rfind with position 0 is a starts-with test: it looks for a match at the very beginning of the
  // text.
  EXPECT_EQ(json_dump(*entry).rfind("{\"amount\":", 0), 0u);  // keys go out in byte order

  EXPECT_EQ(test::run(history.get_entry("nope")).error().message, "Entry not found");
  // SQLite column types are not strict, so the text 'big' is stored in the integer column. Reading
  // it as a number then fails the whole entry, and the error names the column by its zero-based
  // position in the SELECT.
  test::exec_sql(db, "UPDATE sync_history SET file_size_bytes = 'big' WHERE id = 'h1'");
  EXPECT_EQ(test::run(history.get_entry("h1")).error().message,
            "Database error: Invalid column type Text at index: 7, name: file_size_bytes");

  // Still works on the row just spoiled, because this lookup does not need file_size_bytes.
  auto file = test::run(history.get_entry_file("h1"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->file_path, "/data/inv/h1.pdf");
  EXPECT_EQ(file->file_extension, "pdf");
  EXPECT_EQ(map_entry_not_found(test::run(history.get_entry_file("nope")).error()).message, "Entry not found");
}

TEST(HistoryRepo, QueuePages) {
  TempDir dir;
  auto db = seeded_database(dir);
  // Parents go in before children (profile, entity, folder), because the folder refers to both of
  // the others and foreign keys are enforced.
  test::exec_sql(
      db,
      "INSERT INTO profiles (id, display_name, quorvik_url, vault_key_ref) VALUES ('p2', 'B', 'https://b', 'r2');"
      "INSERT INTO entities (id, profile_id, quorvik_entity_id, entity_name) VALUES ('e2', 'p2', 'E', 'B');"
      "INSERT INTO folder_configs (id, profile_id, entity_id, folder_path, display_name) "
      "VALUES ('f2', 'p2', 'e2', '/b', 'B');");
  // The day has one digit after a fixed 0, so i must stay below 10. A higher number means a later
  // detection, which puts q5 ahead of q1 on a page.
  for (int i = 1; i <= 5; ++i) add_history(db, fmt::format("q{}", i), "pending", fmt::format("2026-04-0{}T00:00:00Z", i));
  add_history(db, "r1", "rejected", "2026-04-09T00:00:00Z");
  add_history(db, "other", "pending", "2026-04-06T00:00:00Z",
              "folder_config_id = 'f2', profile_id = 'p2', entity_id = 'e2'");
  // Text in a flag column makes the row unreadable. As the newest pending row of p1, it takes the
  // first place of that profile's first page.
  add_history(db, "broken", "pending", "2026-04-07T00:00:00Z", "is_new_vendor = 'yes'");
  HistoryRepository history(db);

  // The default query asks for pending rows of all profiles, page 1 with 50 per page. The rejected
  // row r1 is therefore in neither the items nor the total.
  auto page = test::run(history.list_queue_page({}));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->page, 1u);
  EXPECT_EQ(page->per_page, 50u);
  EXPECT_EQ(page->total, 7u);  // the unreadable row still counts
  EXPECT_EQ(ids_of(page->items), (std::vector<std::string>{"other", "q5", "q4", "q3", "q2", "q1"}));
  const Json& q5 = page->items[1];
  EXPECT_EQ(q5.size(), 18u);
  // The queue fills missing values with "" and 0.0, while get_entry gives null for them. Vendor
  // and amount stay null here too.
  EXPECT_EQ(q5["classified_as"], "");
  EXPECT_EQ(q5["classification_confidence"], 0.0);
  EXPECT_EQ(q5["overall_confidence"], 0.0);
  EXPECT_EQ(q5["currency"], "INR");  // the column default
  EXPECT_TRUE(q5["vendor_name"].is_null());
  EXPECT_TRUE(q5["amount"].is_null());

  struct Case {
    QueueQuery q;
    std::vector<std::string> ids;
    uint32_t total;
  };
  // For p1 the order is broken, q5, q4, q3, q2, q1, and pages are cut before unreadable rows are
  // dropped: page 1 of size 2 holds broken and q5 and returns q5 alone. Page 0 or size 0 gives no
  // items but still the total. An empty status matches nothing, it does not mean "no filter". In
  // the last case the offset is near 2^64, beyond SQLite's signed 64-bit range, and must not wrap
  // round to the first rows.
  const std::vector<Case> cases = {
      {{"pending", std::string("p1"), 1, 2}, {"q5"}, 6},  // the unreadable row leaves the page short
      {{"pending", std::string("p1"), 2, 2}, {"q4", "q3"}, 6},
      {{"pending", std::string("p1"), 3, 2}, {"q2", "q1"}, 6},
      {{"pending", std::string("p1"), 4, 2}, {}, 6},  // beyond the last page
      {{"pending", std::string("p1"), 1, 0}, {}, 6},
      {{"pending", std::string("p1"), 0, 2}, {}, 6},
      {{"pending", std::string("nobody"), 1, 50}, {}, 0},
      {{"rejected", std::nullopt, 1, 50}, {"r1"}, 1},
      {{"", std::nullopt, 1, 50}, {}, 0},
      {{"pending", std::nullopt, 4294967295u, 4294967295u}, {}, 7},
  };
  for (const auto& c : cases) {
    // Names the query in a failure message, since all cases share the same checks.
    SCOPED_TRACE(fmt::format("{} {} {} {}", c.q.status, c.q.profile_id.value_or("-"), c.q.page, c.q.per_page));
    auto r = test::run(history.list_queue_page(c.q));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(ids_of(r->items), c.ids);
    EXPECT_EQ(r->total, c.total);
    // Page and size come back as asked, even for 0 or a page past the end.
    EXPECT_EQ(r->page, c.q.page);
    EXPECT_EQ(r->per_page, c.q.per_page);
  }
}

TEST(HistoryRepo, HistoryPagesAndItems) {
  TempDir dir;
  auto db = seeded_database(dir);
  add_history(db, "a", "pending", "2026-04-01T00:00:00Z");
  // Sets uploaded_at and extraction_completed_at to different values, so that the check on
  // processed_at can tell which of them it came from.
  add_history(db, "b", "error", "2026-04-02T00:00:00Z",
              "error_message = 'boom', currency = NULL, amount = 7, extraction_completed_at = 'x1', "
              "uploaded_at = 'x0', posted_at = 'x2', classified_as = 'receipt'");
  add_history(db, "c", "auto_posted", "2026-04-03T00:00:00Z", "status = 'auto_posted'");
  // A blob stays a blob in a text column, so reading this hash as text fails and the row drops out
  // of the items while it still counts in the total.
  add_history(db, "d", "pending", "2026-04-04T00:00:00Z", "file_hash = X'00'");
  HistoryRepository history(db);

  auto all = test::run(history.list_history_page({}));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->total, 4u);
  ASSERT_EQ(all->items.size(), 3u);  // d cannot be read
  EXPECT_EQ(all->items[0].id, "c");
  const HistoryItem& b = all->items[1];
  // The stored currency is NULL; the page fills in the default.
  EXPECT_EQ(b.currency, "INR");
  EXPECT_EQ(b.amount, 7.0);
  EXPECT_EQ(b.classified_as, "receipt");
  // Comes from extraction_completed_at ('x1') although uploaded_at ('x0') is set as well.
  EXPECT_EQ(b.processed_at, "x1");
  EXPECT_EQ(b.posted_at, "x2");
  EXPECT_EQ(b.error_message, "boom");
  EXPECT_EQ(all->items[2].classified_as, std::nullopt);

  auto mine = test::run(history.list_history_page({std::string("pending"), std::string("p1"), 1, 50}));
  // Rows a and d are both pending in p1; d cannot be read, which leaves one item against a total
  // of 2.
  ASSERT_EQ(mine->items.size(), 1u);
  EXPECT_EQ(mine->total, 2u);
  auto other = test::run(history.list_history_page({std::nullopt, std::string("p9"), 1, 50}));
  EXPECT_EQ(other->total, 0u);
  EXPECT_TRUE(other->items.empty());
}

// A page whose rows cannot be read from the file (its pages damaged on disk) fails with
// the database's text: a list cut short would read as the whole history.
TEST(HistoryRepo, PagesThatCannotBeReadFail) {
  TempDir dir;
  auto db = seeded_database(dir);
  HistoryRepository history(db);
  // The 200-character padding appears in both path and name, so 400 rows spread over many database
  // pages and the damaged half of the file is sure to hold some of them. The time is built from
  // the index: row 399 gets 00:06:39.
  std::string rows;
  for (int i = 0; i < 400; ++i)
    rows += fmt::format("INSERT INTO sync_history (id, folder_config_id, profile_id, entity_id, file_path, file_name, "
                        "file_hash, file_size_bytes, file_extension, status, detected_at) VALUES ('r{0}', 'f1', 'p1', "
                        "'e1', '/data/inv/{0}-{1}.pdf', '{0}-{1}.pdf', 'hash-{0}', 10, 'pdf', 'pending', "
                        "'2026-04-01T00:{2:02}:{3:02}Z');",
                        i, std::string(200, 'x'), i / 60, i % 60);
  test::exec_sql(db, rows);
  // Proves the rows are readable before the damage, so the later failure can come from nothing
  // else.
  ASSERT_EQ(test::run(history.list_history_page({}))->items.size(), 50u);
  // Moves the committed pages from the write-ahead log into the main file and empties the log.
  // Without this, reads could find intact copies in the log and never meet the damage.
  test::exec_sql(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  {
    // Every page in the second half of the file overwritten.
    const auto file = dir.path() / DB_FILE_NAME;
    const auto size = std::filesystem::file_size(file);
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    // Rounds the middle down to a 4096-byte boundary: a file of 413696 bytes (101 pages) is
    // overwritten from byte 204800, the start of the 51st page. The first half, with the file
    // header, stays whole.
    f.seekp(static_cast<std::streamoff>(size / 2 / 4096 * 4096));
    // Exactly as long as the rest of the file, so the file keeps its size and the fault is damaged
    // content, not missing pages.
    const std::string junk(size - size / 2 / 4096 * 4096, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  // Pages cached by the earlier read could answer the query without touching the damaged file, so
  // the cache has to go first.
  test::run(db->release_memory());
  auto history_page = test::run(history.list_history_page({}));
  ASSERT_FALSE(history_page) << history_page->items.size() << " rows read";
  EXPECT_FALSE(history_page.error().message.empty());
  auto queue_page = test::run(history.list_queue_page({}));
  EXPECT_FALSE(queue_page);
}

// A page's total is kept as a running total; every kind of change must show at once, and
// each filter's total must equal the rows a count finds.
TEST(HistoryRepo, PageTotalsFollowEveryChange) {
  TempDir dir;
  auto db = seeded_database(dir);
  test::exec_sql(
      db,
      "INSERT INTO profiles (id, display_name, quorvik_url, vault_key_ref) VALUES ('p2', 'B', 'https://b', 'r2');"
      "INSERT INTO entities (id, profile_id, quorvik_entity_id, entity_name) VALUES ('e2', 'p2', 'E', 'B');"
      "INSERT INTO folder_configs (id, profile_id, entity_id, folder_path, display_name) "
      "VALUES ('f2', 'p2', 'e2', '/b', 'B');");
  for (int i = 1; i <= 3; ++i) add_history(db, fmt::format("q{}", i), "pending", fmt::format("2026-04-0{}T00:00:00Z", i));
  HistoryRepository history(db);
  // The queue, the queue of p1, the errors, the errors of p2, everything, everything of p2.
  auto totals = [&] {
    // Six totals in a fixed order, which counted and the expected lists of the steps must follow.
    std::vector<uint32_t> out;
    for (auto profile : {std::optional<std::string>(), std::optional<std::string>("p1")})
      out.push_back(test::run(history.list_queue_page({"pending", profile, 1, 50}))->total);
    for (auto status : {std::optional<std::string>("error"), std::optional<std::string>()})
      for (auto profile : {std::optional<std::string>(), std::optional<std::string>("p2")})
        out.push_back(test::run(history.list_history_page({status, profile, 1, 50}))->total);
    return out;
  };
  // Counts the rows afresh with plain SQL, apart from the repository. The filter "1" is true for
  // every row and stands for "everything".
  auto counted = [&] {
    std::vector<uint32_t> out;
    for (const char* filter : {"status = 'pending'", "status = 'pending' AND profile_id = 'p1'", "status = 'error'",
                               "status = 'error' AND profile_id = 'p2'", "1", "profile_id = 'p2'"})
      out.push_back(static_cast<uint32_t>(
          test::query_int(db, fmt::format("SELECT COUNT(*) FROM sync_history WHERE {}", filter))));
    return out;
  };
  // Changes the same file through a second connection, which db does not see as a statement of its
  // own. The lambda must return void, because ASSERT_TRUE leaves the function it stands in with a
  // plain return.
  auto other_connection = [&](const std::string& sql) {
    auto other = open_database(dir.path() / DB_FILE_NAME, derive_db_key_from("test-host", "test-user"));
    ASSERT_TRUE(other);
    test::exec_sql(*other, sql);
  };
  using V = std::vector<uint32_t>;
  struct Step {
    const char* change;
    std::function<void()> make;
    V expected;
  };
  // The steps are cumulative: each starts from the rows the one before left, so inserting or
  // moving one shifts the numbers of all that follow. For example, when q2 changes status and
  // profile in one statement, the list goes from 3,3,1,1,4,1 to 2,2,2,2,4,2: it leaves both queues
  // and joins both error totals and p2's rows.
  const std::vector<Step> steps = {
      {"none", [] {}, V{3, 3, 0, 0, 3, 0}},
      {"none again (the totals kept)", [] {}, V{3, 3, 0, 0, 3, 0}},
      {"a result through the shared commits",
       [&] { EXPECT_TRUE(took(test::run(history.mark_entry_error("q1", "boom")))); }, V{2, 2, 1, 0, 3, 0}},
      {"a row inserted by a statement of its own",
       [&] { add_history(db, "q4", "pending", "2026-04-04T00:00:00Z"); }, V{3, 3, 1, 0, 4, 0}},
      {"a row moved to another profile",
       [&] {
         test::exec_sql(db, "UPDATE sync_history SET profile_id = 'p2', folder_config_id = 'f2', entity_id = 'e2' "
                            "WHERE id = 'q1'");
       },
       V{3, 3, 1, 1, 4, 1}},
      {"a status and a profile changed at once",
       [&] { test::exec_sql(db, "UPDATE sync_history SET status = 'error', profile_id = 'p2' WHERE id = 'q2'"); },
       V{2, 2, 2, 2, 4, 2}},
      {"an update that changes neither", [&] { test::exec_sql(db, "UPDATE sync_history SET status = status"); },
       V{2, 2, 2, 2, 4, 2}},
      {"a change undone", [&] { test::exec_sql(db, "BEGIN; DELETE FROM sync_history; ROLLBACK;"); },
       V{2, 2, 2, 2, 4, 2}},
      {"a grouped write that failed",
       [&] {
         // The update itself succeeds, then the returned error makes the grouped write fail and
         // undoes it. Totals that had already followed the update would show an empty queue here.
         auto failed = test::run(db->write([](Connection& c) -> Result<void> {
           if (auto r = c.execute_batch("UPDATE sync_history SET status = 'rejected'"); !r) return r;
           return Error("refused");
         }));
         EXPECT_FALSE(failed);
       },
       V{2, 2, 2, 2, 4, 2}},
      {"a row deleted", [&] { test::exec_sql(db, "DELETE FROM sync_history WHERE id = 'q3'"); }, V{1, 1, 2, 2, 3, 2}},
      {"a commit of another connection to the same file",
       [&] {
         // The new row is pending in p2, so the whole queue grows to 2 while p1's queue stays at
         // 1.
         other_connection(
             "INSERT INTO sync_history (id, folder_config_id, profile_id, entity_id, file_path, file_name, file_hash, "
             "file_size_bytes, file_extension, status, detected_at) VALUES ('o1', 'f2', 'p2', 'e2', '/b/o1', 'o1', "
             "'h-o1', 1, 'pdf', 'pending', '2026-04-05T00:00:00Z')");
       },
       V{2, 1, 2, 2, 4, 3}},
      {"another connection's commit, then one of ours",
       [&] {
         // No total is read between the two commits, so our own insert must not hide the other
         // connection's change. Rows q4 and q5 are left pending, and q1, q2 and o1 are errors.
         other_connection("UPDATE sync_history SET status = 'error' WHERE id = 'o1'");
         add_history(db, "q5", "pending", "2026-04-06T00:00:00Z");
       },
       V{2, 2, 3, 3, 5, 3}},
      {"the history cleared", [&] { test::exec_sql(db, "DELETE FROM sync_history"); }, V{0, 0, 0, 0, 0, 0}},
      {"a row after the clear", [&] { add_history(db, "q6", "pending", "2026-04-07T00:00:00Z"); },
       V{1, 1, 0, 0, 1, 0}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    step.make();
    // Reading the totals after each step also leaves them kept for the next one, which then has to
    // notice its change. Checking the plain count against the same list shows whether a mismatch
    // lies in the totals or in the expected numbers.
    EXPECT_EQ(totals(), step.expected);
    EXPECT_EQ(counted(), step.expected);
  }
}

TEST(HistoryRepo, CountReadersCheckTheirParameters) {
  TempDir dir;
  auto db = seeded_database(dir);
  add_history(db, "a", "pending", "2026-04-01T00:00:00Z");
  // The raw connection is needed to prepare a statement by hand, and it is reached through the
  // lock.
  auto lock = db->try_lock();
  auto st = (*lock)->prepare("SELECT COUNT(*) FROM sync_history WHERE status = ?1 AND profile_id = ?2");
  // One value for two placeholders must be an error. SQLite treats an unbound parameter as NULL,
  // which would quietly count 0.
  EXPECT_FALSE(count_queue_entries(*st, {"pending"}));
  // Makes the statement ready for new values before its second use.
  st->reset();
  EXPECT_EQ(*count_history(*st, {"pending", "p1"}), 1);
}

// ---- CSV ------------------------------------------------------------------------------

TEST(HistoryCsv, GoldenText) {
  TempDir dir;
  auto db = seeded_database(dir);
  // A folder path with a comma, to show that the last column is quoted as well.
  test::exec_sql(db,
                 "INSERT INTO folder_configs (id, profile_id, entity_id, folder_path, display_name) "
                 "VALUES ('f2', 'p1', 'e1', '/data/a,b', 'Comma');");
  // Shows the formatting rules: the amount gets two decimals (1234.5 becomes 1234.50), the hash is
  // cut to its first 12 characters, and 0.923 becomes 92.3%.
  add_history(db, "r1", "auto_posted", "2026-04-04T10:00:00Z",
              "file_name = 'plain.pdf', classified_as = 'ap_invoice', vendor_name = 'Acme, Inc.', amount = 1234.5, "
              "posted_at = '2026-04-04T10:05:00Z', file_hash = 'abcdef0123456789abcdef', overall_confidence = 0.923");
  // char(10) puts a real line break in the message. The hash is shorter than 12 characters and
  // goes out whole.
  add_history(db, "r2", "pending", "2026-04-03T10:00:00Z",
              "file_name = 'say \"hi\".pdf', file_hash = 'short', error_message = 'line1' || char(10) || 'line2'");
  // Text that a spreadsheet would take for a formula gets a leading apostrophe. The amount -12.5
  // also starts with a minus but is a number, so it is written without one.
  add_history(db, "r3", "error", "2026-04-02T10:00:00Z",
              "file_name = 'cr' || char(13) || 'name.pdf', classified_as = '+cmd', "
              "vendor_name = '=HYPERLINK(\"http://x\")', amount = -12.5, file_hash = '0123456789abcdef', "
              "overall_confidence = 1, error_message = '@SUM(A1)', file_extension = 'pdf'");
  // An amount of 0 is written as 0.00, while a NULL amount leaves its field empty. An empty vendor
  // name looks the same as a missing one.
  add_history(db, "r4", "pending", "2026-04-01T10:00:00Z",
              "file_name = '-minus.pdf', vendor_name = '', amount = 0, overall_confidence = 0.5, "
              "folder_config_id = 'f2', file_hash = '0123456789ab', file_extension = 'x,y'");
  // Detected at the same instant as r2: the last written comes first. The widest amount
  // a double can hold is written whole.
  add_history(db, "tie1", "pending", "2026-04-03T10:00:00Z", "vendor_name = '\"Q\"', amount = -1.7e308");
  add_history(db, "tie2", "error", "2026-04-03T10:00:00Z");
  HistoryRepository history(db);

  // The four empty filters are profile, status, from and to, in that order.
  auto csv = test::run(history.build_history_csv(test::test_runtime().blocking_pool(), std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(csv) << csv.error().message;
  // Newest first, with tie2, tie1 and r2 in reverse order of writing because they share one
  // instant. The apostrophe goes in before the quoting, so it stands inside the quotes in
  // "'=HYPERLINK(...)". The widest amount is formatted by the same fmt pattern, as its text runs
  // to over 300 digits.
  EXPECT_EQ(*csv,
            "File Name,Type,Vendor,Amount,Status,Detected At,Posted At,File Hash,Extension,Confidence,Error,Folder\n"
            "plain.pdf,ap_invoice,\"Acme, Inc.\",1234.50,auto_posted,2026-04-04T10:00:00Z,2026-04-04T10:05:00Z,"
            "abcdef012345,pdf,92.3%,,/data/inv\n"
            "tie2.pdf,,,,error,2026-04-03T10:00:00Z,,hash-tie2,pdf,,,/data/inv\n"
            "tie1.pdf,,\"\"\"Q\"\"\"," + fmt::format("{:.2f}", -1.7e308) +
                ",pending,2026-04-03T10:00:00Z,,hash-tie1,pdf,,,/data/inv\n"
            "\"say \"\"hi\"\".pdf\",,,,pending,2026-04-03T10:00:00Z,,short,pdf,,\"line1\nline2\",/data/inv\n"
            "\"cr\rname.pdf\",'+cmd,\"'=HYPERLINK(\"\"http://x\"\")\",-12.50,error,2026-04-02T10:00:00Z,,0123456789ab,"
            "pdf,100.0%,'@SUM(A1),/data/inv\n"
            "'-minus.pdf,,,0.00,pending,2026-04-01T10:00:00Z,,0123456789ab,\"x,y\",50.0%,,\"/data/a,b\"\n");

  // A real CSV reader sees one record per row, with CR and LF kept inside their fields.
  const auto csv_file = dir.write("history.csv", *csv);
  const auto rows_file = dir / "rows.json";
  // Needs python3 on the path. Opening with newline="" keeps Python from translating the CR and LF
  // inside quoted fields. Both paths stand in single quotes for the shell, so they must not
  // contain one.
  const std::string read_back = "python3 -c 'import csv, json, sys; json.dump(list(csv.reader(open(sys.argv[1], "
                                "newline=\"\"))), open(sys.argv[2], \"w\"))' '" +
                                csv_file.string() + "' '" + rows_file.string() + "'";
  ASSERT_EQ(std::system(read_back.c_str()), 0);
  const Json rows = Json::parse(test::read_file(rows_file));
  // The header and six rows. The line break and the CR inside fields must not add records.
  ASSERT_EQ(rows.size(), 7u);
  for (const auto& row : rows) EXPECT_EQ(row.size(), 12u) << row.dump();
  // Index 0 is the header, so tie1 is record 3, r2 is 4, r3 is 5 and r4 is 6.
  EXPECT_EQ(rows[3][2], "\"Q\"");
  EXPECT_EQ(rows[4][0], "say \"hi\".pdf");
  EXPECT_EQ(rows[4][10], "line1\nline2");
  EXPECT_EQ(rows[5][0], "cr\rname.pdf");
  EXPECT_EQ(rows[6][11], "/data/a,b");
}

TEST(HistoryCsv, FiltersAndEmptyResults) {
  TempDir dir;
  auto db = seeded_database(dir);
  const std::string header =
      "File Name,Type,Vendor,Amount,Status,Detected At,Posted At,File Hash,Extension,Confidence,Error,Folder\n";
  HistoryRepository history(db);
  // With no rows the export is still a valid CSV text: the header line alone.
  EXPECT_EQ(*test::run(history.build_history_csv(test::test_runtime().blocking_pool(), std::nullopt, std::nullopt, std::nullopt, std::nullopt)), header);

  add_history(db, "a", "pending", "2026-04-01T09:00:00.000Z");
  add_history(db, "b", "error", "2026-04-02T09:00:00.000Z");
  test::exec_sql(db,
                 "PRAGMA foreign_keys = OFF; UPDATE sync_history SET folder_config_id = 'ghost' WHERE id = 'b'; "
                 "PRAGMA foreign_keys = ON;");
  // Counts data rows as line ends less the header's. This holds because no field in these rows
  // contains a line break.
  auto lines = [&](std::optional<std::string> profile, std::optional<std::string> status,
                   std::optional<std::string> from, std::optional<std::string> to) {
    auto r = test::run(history.build_history_csv(test::test_runtime().blocking_pool(), profile, status, from, to));
    EXPECT_TRUE(r) << r.error().message;
    // A failed export gives -1, which cannot be mistaken for the 0 rows of an empty result.
    return r ? std::count(r->begin(), r->end(), '\n') - 1 : -1;
  };
  EXPECT_EQ(lines(std::nullopt, std::string("error"), std::nullopt, std::nullopt), 1);
  // An empty status is a filter that matches nothing; leaving the filter out is what selects all
  // rows.
  EXPECT_EQ(lines(std::nullopt, std::string(""), std::nullopt, std::nullopt), 0);
  EXPECT_EQ(lines(std::string("p1"), std::string("pending"), std::string("2026-04-01"), std::string("2026-04-03")), 1);
  // The bare date stands before 09:00 on the same day, so a row detected that day is within the
  // range.
  EXPECT_EQ(lines(std::nullopt, std::nullopt, std::string("2026-04-01"), std::nullopt), 2);
  EXPECT_EQ(lines(std::nullopt, std::nullopt, std::nullopt, std::string("2026-04-02")), 1);  // a bare date ends before the day
  // A row whose folder is gone exports an empty Folder field.
  auto ghost = *test::run(history.build_history_csv(test::test_runtime().blocking_pool(), std::nullopt, std::string("error"), std::nullopt, std::nullopt));
  // Folder is the last column, so an empty one leaves the record ending in a comma and the line
  // end.
  EXPECT_EQ(ghost.substr(ghost.size() - 2), ",\n");

  // A column that cannot be read ends the export with the database's error; no partial text.
  test::exec_sql(db, "UPDATE sync_history SET file_name = X'00' WHERE id = 'a'");
  // Row b is newer and comes first, so the failure on a arrives when a record could already have
  // been built; the caller still gets an error and no text.
  auto bad = test::run(history.build_history_csv(test::test_runtime().blocking_pool(), std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_FALSE(bad);
  // The export passes on the database's text as it is, without the "Database error: " that
  // get_entry puts in front.
  EXPECT_EQ(bad.error().message, "Invalid column type Blob at index: 0, name: file_name");
}

// The export reads on a connection of its own: it needs no database lock (here held by
// a writer for the whole export) and sees the committed table only, never the writer's
// open transaction.
TEST(HistoryCsv, ReadsOneSnapshotWithoutTheLock) {
  TempDir dir;
  auto db = seeded_database(dir);
  add_history(db, "a", "pending", "2026-04-01T09:00:00Z");
  add_history(db, "b", "error", "2026-04-02T09:00:00Z");
  HistoryRepository history(db);
  // Held by this test until its end. An export that waited for the lock would never finish.
  auto lock = db->try_lock();
  ASSERT_TRUE(lock.has_value());
  // Opens a write transaction and leaves it open, with one new row and a new status on all rows,
  // so a read of uncommitted data would show in two ways.
  ASSERT_TRUE((*lock)->execute_batch(
      "BEGIN IMMEDIATE; INSERT INTO sync_history (id, folder_config_id, profile_id, entity_id, file_path, file_name, "
      "file_hash, file_size_bytes, file_extension, detected_at) VALUES ('late', 'f1', 'p1', 'e1', '/data/inv/late.pdf', "
      "'late.pdf', 'h', 1, 'pdf', '2026-04-03T09:00:00Z'); UPDATE sync_history SET status = 'rejected';"));
  auto csv = test::run(
      history.build_history_csv(test::test_runtime().blocking_pool(), std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(csv) << csv.error().message;
  // Three line ends: the header and the committed rows a and b.
  EXPECT_EQ(std::count(csv->begin(), csv->end(), '\n'), 3) << *csv;
  EXPECT_EQ(csv->find("late.pdf"), std::string::npos) << *csv;
  EXPECT_EQ(csv->find("rejected"), std::string::npos) << *csv;
  // The writer can still commit after the export, and no open transaction is left when the lock is
  // released.
  ASSERT_TRUE((*lock)->execute_batch("COMMIT;"));
}

TEST(HistoryCsv, EscapeTable) {
  // Pairs of input and expected output. Two rules apply in turn: an apostrophe goes in front when
  // the first character after white space and invisible characters is a formula trigger, or when a
  // TAB or CR comes before any visible text; then a field with a comma, quote, CR or LF is quoted
  // and its quotes doubled. So "=a,b" becomes '=a,b and is then quoted for its comma. A trigger
  // further in, as in "x=1", changes nothing, a lone line feed is quoted without an apostrophe,
  // and the byte 0xFF, which is not valid UTF-8, is passed through and counts as ordinary text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain", "plain"},
      {" padded ; tab\t", " padded ; tab\t"},
      {"a\rb", "\"a\rb\""},
      {"a\r\nb", "\"a\r\nb\""},
      {"a,b", "\"a,b\""},
      {"a\"b", "\"a\"\"b\""},
      {"a\nb", "\"a\nb\""},
      {"=1+1", "'=1+1"},
      {"+1", "'+1"},
      {"-1", "'-1"},
      {"@x", "'@x"},
      {"=a,b", "\"'=a,b\""},
      {"x=1", "x=1"},
      // What some spreadsheets skip before they look for a formula.
      {"\t=1+1", "'\t=1+1"},
      {"\tplain", "'\tplain"},
      {"\r=1", "\"'\r=1\""},
      {"  =1+1", "'  =1+1"},
      {" -2", "' -2"},
      {" @x,y", "\"' @x,y\""},
      {"   ", "   "},
      {"a\t=1", "a\t=1"},
      // Any white space before a trigger, and the fullwidth triggers, which some
      // spreadsheets fold to the ASCII ones.
      {"\n=1", "\"'\n=1\""},
      {"\v+1", "'\v+1"},
      {"\f-1", "'\f-1"},
      {"\u00A0@x", "'\u00A0@x"},
      {"\u3000\u2003 =1", "'\u3000\u2003 =1"},
      {"\uFF1D1+1", "'\uFF1D1+1"},
      {"\uFF0B1", "'\uFF0B1"},
      {"\uFF0D1", "'\uFF0D1"},
      {"\uFF20x", "'\uFF20x"},
      {"\u00A0\uFF1D1", "'\u00A0\uFF1D1"},
      {"\u00A0x=1", "\u00A0x=1"},
      // Every character whose compatibility form is a trigger: the small forms, the
      // superscript and subscript signs, one that folds to "==".
      {"\uFE66" "1+1", "'\uFE66" "1+1"},
      {"\uFE62" "1", "'\uFE62" "1"},
      {"\uFE63" "1", "'\uFE63" "1"},
      {"\uFE6Bx", "'\uFE6Bx"},
      {"\u207A" "1", "'\u207A" "1"},
      {"\u208C" "1", "'\u208C" "1"},
      {"\u2A75" "1", "'\u2A75" "1"},
      {"\uFE6A" "1", "\uFE6A" "1"},  // the small percent sign folds to no trigger
      // Invisible format characters before a trigger, a TAB or a CR, alone or among
      // white space.
      {"\u200B=1", "'\u200B=1"},
      {"\uFEFF+1", "'\uFEFF+1"},
      {"\u2060-1", "'\u2060-1"},
      {"\u180E@x", "'\u180E@x"},
      {"\u00AD\u200D\uFE66" "1", "'\u00AD\u200D\uFE66" "1"},
      {"\u200B \u2060=1", "'\u200B \u2060=1"},
      {"\u200B\tplain", "'\u200B\tplain"},
      {"\uFEFF\r=1", "\"'\uFEFF\r=1\""},
      {"\u200Bx=1", "\u200Bx=1"},
      {"\u200B", "\u200B"},
      {"\xFF=1", "\xFF=1"},
      {"\n", "\"\n\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(csv_escape(in), out) << in;
}
