// Review-queue commands through the dispatcher on a real database.

#include "command_fixture.h"

namespace quorvik::test {
namespace {

// Each arrow is spelled out as its three UTF-8 bytes, so the size of this text counts bytes, not
// characters. The approval tests compare against the whole sentence.
const std::string REFUSAL =
    "Approving from the desktop app is no longer supported -- review and approve intake documents from the web "
    "app's Inbox (Settings \xE2\x86\x92 the app's server URL \xE2\x86\x92 /inbox) instead.";

// Starts each test with three entries whose ids rise with their detection times, so newest first
// is the reverse of the insertion order. They cover an entry with gaps, a filled one and a
// rejected one.
class QueueCommands : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    seed();
    // Bare: no classification, no currency, no confidences.
    insert_history("h1", {{"detected_at", "2026-01-01T00:00:01+00:00"}, {"currency", nullptr}});
    // The 7 in is_period_locked shows that a flag counts as set when it is not zero, rather than
    // when it equals 1: the list and the entry object both give true for it.
    insert_history("h2", {{"detected_at", "2026-01-01T00:00:02+00:00"},
                          {"classified_as", "ap_invoice"},
                          {"classification_confidence", 0.9},
                          {"vendor_name", "Vendor"},
                          {"amount", 1200.5},
                          {"currency", "USD"},
                          {"overall_confidence", 0.75},
                          {"is_new_vendor", 1},
                          {"is_period_locked", 7}});
    // This is the newest of the three, so if the status filter failed it would come first on the
    // default page.
    insert_history("h3", {{"detected_at", "2026-01-01T00:00:03+00:00"}, {"status", "rejected"}});
  }
};

// Without arguments the command gives the first page of pending entries, 50 to a page, whatever
// their profile.
TEST_F(QueueCommands, PagesOfPendingEntriesNewestFirst) {
  auto a = call("get_queue");
  ASSERT_TRUE(a.ok) << a.error;
  auto page = a.value();
  EXPECT_EQ(page_ids(page), (std::vector<std::string>{"h2", "h1"}));
  EXPECT_EQ(page["total"], 2);
  // Cuts the text from the end of the items array onwards, which pins the order of the keys as
  // well as their values. The 0.75 of h2 does not count as high confidence.
  EXPECT_EQ(page.dump().substr(page.dump().find("],\"total\"")), R"(],"total":2,"page":1,"per_page":50,"high_confidence_count":0})");
  EXPECT_EQ(page["items"][0].dump(),
            R"({"id":"h2","file_name":"h2.pdf","file_extension":"pdf","classified_as":"ap_invoice",)"
            R"("classification_confidence":0.9,"vendor_name":"Vendor","amount":1200.5,"currency":"USD",)"
            R"("invoice_date":null,"overall_confidence":0.75,"status":"pending","entity_id":")" + entity_id +
                R"(","detected_at":"2026-01-01T00:00:02+00:00","is_new_vendor":true,"is_amount_anomaly":false,)"
                R"("is_gst_mismatch":false,"is_duplicate_warning":false,"is_period_locked":true})");
  // The list fills in what the entry object keeps as null.
  auto bare = page["items"][1];
  EXPECT_EQ(bare["classified_as"], "");
  EXPECT_EQ(bare["classification_confidence"], 0);
  EXPECT_EQ(bare["currency"], "INR");

  // The total counts what the filters match, not what the page holds: page 3 with one entry per
  // page is past the end, yet still reports 2. Page 0 and a page size of 0 give no items instead
  // of an error. An empty status is a filter that matches nothing; it does not fall back to
  // pending.
  struct Case {
    Json args;
    std::vector<std::string> items;
    uint32_t total;
  } cases[] = {
      {{{"status", "rejected"}}, {"h3"}, 1},
      {{{"status", ""}}, {}, 0},
      {{{"perPage", 0}}, {}, 2},
      {{{"page", 2}, {"perPage", 1}}, {"h1"}, 2},
      {{{"page", 3}, {"perPage", 1}}, {}, 2},
      {{{"page", 0}}, {}, 2},
      {{{"profileId", "nobody"}}, {}, 0},
      {{{"profileId", profile_id}, {"status", "pending"}}, {"h2", "h1"}, 2},
  };
  for (auto& c : cases) {
    auto p = call("get_queue", c.args).value();
    EXPECT_EQ(page_ids(p), c.items) << c.args;
    EXPECT_EQ(p["total"], c.total) << c.args;
  }
  // The page size comes back as asked for; 0 is not replaced by the default of 50.
  EXPECT_EQ(call("get_queue", Json{{"perPage", 0}}).value()["per_page"], 0);
}

// Unlike the list, the object of a single entry passes nulls through, and its keys come out in
// alphabetical order.
TEST_F(QueueCommands, EntryObjectKeepsNullsAndSortsKeys) {
  auto a = call("get_queue_entry", Json{{"entryId", "h1"}});
  ASSERT_TRUE(a.ok) << a.error;
  auto e = a.value();
  EXPECT_EQ(e.size(), 36u);
  EXPECT_EQ(e["classified_as"], nullptr);
  EXPECT_EQ(e["currency"], nullptr);
  EXPECT_EQ(e["classification_confidence"], nullptr);
  EXPECT_EQ(e["is_new_vendor"], false);
  // rfind with position 0 can match at the start alone, so this is a prefix test on the raw
  // answer, where the key order is still visible.
  EXPECT_EQ(a.json.rfind(R"({"amount":null,"classification_confidence":null,"classification_source":null,)", 0), 0u);
  EXPECT_EQ(call("get_queue_entry", Json{{"entryId", "h2"}}).value()["is_period_locked"], true);
  EXPECT_EQ(call("get_queue_entry", Json{{"entryId", "nope"}}).error, "Entry not found");
}

TEST_F(QueueCommands, RejectMarksTheEntry) {
  // An id that matches no row is not an error here, unlike in get_queue_entry. The count stays at
  // 1, which is h3 from the setup.
  ASSERT_TRUE(call("reject_entry", Json{{"entryId", "nope"}, {"reason", "dup"}}).ok);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sync_history WHERE status = 'rejected'"), 1);

  // A null note is stored as SQL NULL. The query needs coalesce to show it, because joining NULL
  // with || would turn the whole text into NULL.
  ASSERT_TRUE(call("reject_entry", Json{{"entryId", "h1"}, {"reason", "duplicate"}, {"note", nullptr}}).ok);
  EXPECT_EQ(query_text(db,
                       "SELECT status || '|' || rejection_reason || '|' || coalesce(rejection_note, 'NULL') FROM "
                       "sync_history WHERE id = 'h1'"),
            "rejected|duplicate|NULL");
  EXPECT_TRUE(query_text(db, "SELECT decision_at FROM sync_history WHERE id = 'h1'").has_value());
  // Rejecting an entry a second time overwrites its reason and note.
  ASSERT_TRUE(call("reject_entry", Json{{"entryId", "h1"}, {"reason", "other"}, {"note", "n"}}).ok);
  EXPECT_EQ(query_text(db, "SELECT rejection_reason || rejection_note FROM sync_history WHERE id = 'h1'"), "othern");
  EXPECT_EQ(page_ids(call("get_queue").value()), (std::vector<std::string>{"h2"}));
}

TEST_F(QueueCommands, ApprovalsPointToTheWebApp) {
  EXPECT_EQ(REFUSAL.size(), 173u);
  EXPECT_EQ(call("approve_entry", Json{{"entryId", "h1"}, {"overrides", Json{{"amount", 1}}}}).error,
            "Failed to approve and post entry: " + REFUSAL);
  // The missing id is what gets reported, although overrides has the wrong type too.
  EXPECT_EQ(call("approve_entry", Json{{"overrides", 1}}).error, "command approve_entry missing required key entryId");

  // The answer has one failure for each id as given: h1 appears twice and the unknown id gets the
  // same refusal, so the total is 3.
  auto bulk = call("bulk_approve", Json{{"entryIds", {"h1", "h1", "nope"}}});
  ASSERT_TRUE(bulk.ok);
  const std::string one = R"({"entry_id":"h1","error":")" + REFUSAL + R"("})";
  EXPECT_EQ(bulk.json, R"({"failed":[)" + one + "," + one + R"(,{"entry_id":"nope","error":")" + REFUSAL +
                           R"("}],"succeeded":0,"total":3})");
  EXPECT_EQ(call("bulk_approve", Json{{"entryIds", Json::array()}}).json, R"({"failed":[],"succeeded":0,"total":0})");
  // The refusals left h1 and h2 pending.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sync_history WHERE status = 'pending'"), 2);
}

}  // namespace
}  // namespace quorvik::test
