/*
 * Runs the offline queue on a real test database with a clock moved by hand. Items enter through
 * enqueue() and are listed by dequeue_ready() once their retry time has come; they stay in the
 * table until remove() deletes them, while mark_failed() puts them off for longer each time and
 * gives up at the tenth failure. Several tests change rows with raw SQL to reach states that are
 * hard to get through the queue itself, such as a 501st row or a negative retry count. Foreign
 * keys are enforced, so the fixture seeds a profile and a folder before each test.
 */
#include "pipeline/offline_queue.h"

#include "pipeline_fixture.h"
#include "pipeline/spool.h"
#include "util/encoding.h"
#include "util/time.h"

#include <gtest/gtest.h>

namespace quorvik {
namespace {

using namespace std::chrono_literals;

// Members are built in the order they are declared: the queue needs the folder, database and clock
// above it, so it has to stay last.
struct QueueFixture : ::testing::Test {
  test::TempDir dir;
  DatabasePtr db = test::make_test_database(dir.path());
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>(test::fixed_time());
  OfflineQueue queue{db, clock, dir.path() / "spool"};

  void SetUp() override { test::seed_profile_and_folder(db, "/docs"); }

  // The default folder and profile are the ones SetUp() seeds; other ids must be seeded first or
  // the insert breaks a foreign key.
  static OfflineQueueItem item(const std::string& id, const std::string& folder = "f1",
                               const std::string& profile = "p1") {
    OfflineQueueItem i;
    i.id = id;
    i.folder_config_id = folder;
    i.profile_id = profile;
    i.file_path = "/docs/" + id + ".pdf";
    i.file_hash = std::string(64, 'a');
    i.file_name = id + ".pdf";
    i.file_size_bytes = 1234;
    i.file_extension = "pdf";
    i.local_classification = "ap_invoice";
    // Deliberately not a date: the queue stamps its own time, and this text would show up on
    // reading back if it did not.
    i.queued_at = "ignored";
    return i;
  }
  // Fills the table with plain rows, straight through SQL (quick for hundreds).
  void fill(int n) {
    // One transaction for all rows saves a commit per insert. The ids count from 0 on each call,
    // so a second non-empty call in the same test would repeat them.
    std::string sql = "BEGIN;";
    for (int i = 0; i < n; ++i)
      sql += "INSERT INTO offline_queue (id, folder_config_id, profile_id, file_path, file_hash, file_name, "
             "file_size_bytes, file_extension, queued_at, created_at) VALUES ('fill-" + std::to_string(i) +
             "', 'f1', 'p1', '/x', 'h', 'x', 1, 'pdf', '2000-01-01T00:00:00+00:00', 'x');";
    test::exec_sql(db, sql + "COMMIT;");
  }
  // Ids in the order the queue returns them. Reading does not take the items out, so tests can
  // call this repeatedly.
  std::vector<std::string> ready_ids() {
    auto r = test::run(queue.dequeue_ready());
    EXPECT_TRUE(r.ok());
    std::vector<std::string> ids;
    if (r.ok())
      for (auto& i : *r) ids.push_back(i.id);
    return ids;
  }
};

TEST_F(QueueFixture, EnqueueAndReadBack) {
  EXPECT_EQ(test::run(queue.count()), 0);
  EXPECT_TRUE(ready_ids().empty());
  test::LogCapture logs;
  ASSERT_TRUE(test::run(queue.enqueue(item("a"))).ok());
  EXPECT_TRUE(logs.contains("Enqueued file: a.pdf (hash: " + std::string(64, 'a') + ")")) << logs.joined();

  // Due at once: next_retry_at is the insert time, the item's own queued_at is not used.
  auto r = test::run(queue.dequeue_ready());
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  const auto& got = r->front();
  // The clock has not moved since the fixture was built, so every time stamped by the insert must
  // equal this one string.
  const std::string t0 = format_rfc3339(test::fixed_time());
  EXPECT_EQ(got.id, "a");
  EXPECT_EQ(got.folder_config_id, "f1");
  EXPECT_EQ(got.profile_id, "p1");
  EXPECT_EQ(got.file_path, "/docs/a.pdf");
  EXPECT_EQ(got.file_size_bytes, 1234);
  EXPECT_EQ(got.local_classification, "ap_invoice");
  EXPECT_EQ(got.retry_count, 0u);
  EXPECT_EQ(got.next_retry_at, t0);
  EXPECT_EQ(got.last_error, std::nullopt);
  EXPECT_EQ(got.queued_at, t0);
  EXPECT_EQ(test::query_text(db, "SELECT created_at FROM offline_queue"), t0);
}

TEST_F(QueueFixture, CapacityAt499And500) {
  // 499 rows leave room for exactly one more: "last" brings the table to 500 and "over" is
  // refused.
  fill(499);
  ASSERT_TRUE(test::run(queue.enqueue(item("last"))).ok());
  EXPECT_EQ(test::run(queue.count()), 500);
  test::LogCapture logs;
  auto full = test::run(queue.enqueue(item("over")));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message, "Offline queue is full (max 500 items)");
  // The warning names the capacity, not the number of rows.
  fill(0);
  // Raw SQL gets past the capacity check and makes 501 rows. Only with a row count that differs
  // from the capacity can the test tell which of the two the warning prints.
  test::exec_sql(db, "INSERT INTO offline_queue (id, folder_config_id, profile_id, file_path, file_hash, "
                     "file_name, file_size_bytes, file_extension, queued_at, created_at) VALUES "
                     "('extra', 'f1', 'p1', '/x', 'h', 'x', 1, 'pdf', 'x', 'x')");
  ASSERT_FALSE(test::run(queue.enqueue(item("over2"))).ok());
  EXPECT_TRUE(logs.contains("Offline queue is full (500 items). Cannot enqueue more files.")) << logs.joined();
  EXPECT_FALSE(logs.contains("(501 items)"));
  EXPECT_EQ(test::run(queue.count()), 501);
}

TEST_F(QueueFixture, InsertRefusedForUnknownFolder) {
  auto r = test::run(queue.enqueue(item("a", "no-such-folder")));
  ASSERT_FALSE(r.ok());
  // The outer message says which step failed, and SQLite's own reason is kept as the cause.
  EXPECT_EQ(r.error().message, "Failed to enqueue item");
  ASSERT_TRUE(r.error().cause);
  EXPECT_EQ(r.error().cause->message, "FOREIGN KEY constraint failed");
}

TEST_F(QueueFixture, DueOrderAndFutureItems) {
  ASSERT_TRUE(test::run(queue.enqueue(item("first"))).ok());
  clock->advance(1s);
  ASSERT_TRUE(test::run(queue.enqueue(item("second"))).ok());
  clock->advance(1s);
  ASSERT_TRUE(test::run(queue.enqueue(item("later"))).ok());
  // "later" is moved far into the future and must not be listed. "second" loses its retry time,
  // which counts as due, and gets an old queue time; it then comes before "first" although it was
  // added after it.
  test::exec_sql(db, "UPDATE offline_queue SET next_retry_at = '2999-01-01T00:00:00+00:00' WHERE id = 'later';"
                     "UPDATE offline_queue SET next_retry_at = NULL, queued_at = '2000-01-01T00:00:00+00:00' "
                     "WHERE id = 'second'");
  EXPECT_EQ(ready_ids(), (std::vector<std::string>{"second", "first"}));
}

TEST_F(QueueFixture, BackoffScheduleAndGivingUp) {
  ASSERT_TRUE(test::run(queue.enqueue(item("a"))).ok());
  // Seconds to wait after the first to the sixth failure: 2 minutes, 10 minutes, 1 hour, 4 hours,
  // then 24 hours from there on.
  const int64_t waits[] = {120, 600, 3600, 14400, 86400, 86400};
  for (int n = 1; n <= 6; ++n) {
    // Moving on before each failure shows that the wait runs from the failure and not from the
    // time the item was queued or last due. The first failure is at 09:05, so the retry is due at
    // 09:07; the second is at 09:12 and is due at 09:22.
    clock->advance(5min);
    auto now = clock->wall_now();
    ASSERT_TRUE(test::run(queue.mark_failed("a", "boom " + std::to_string(n))).ok());
    auto r = test::run(queue.dequeue_ready());
    EXPECT_TRUE(r->empty()) << "not due right after a failure (n=" << n << ")";
    EXPECT_EQ(test::query_int(db, "SELECT retry_count FROM offline_queue WHERE id = 'a'"), n);
    EXPECT_EQ(test::query_text(db, "SELECT next_retry_at FROM offline_queue WHERE id = 'a'"),
              format_rfc3339(now + std::chrono::seconds(waits[n - 1])))
        << n;
    EXPECT_EQ(test::query_text(db, "SELECT last_error FROM offline_queue WHERE id = 'a'"),
              "boom " + std::to_string(n));
    // The clock stops exactly on the retry time, so an item is due at that moment and not only
    // after it.
    clock->advance(std::chrono::seconds(waits[n - 1]));
    EXPECT_EQ(ready_ids(), std::vector<std::string>{"a"}) << "due when its time has come (n=" << n << ")";
  }
  // Brings the count from six to nine, so the next failure is the one that reaches the limit.
  for (int n = 7; n <= 9; ++n) ASSERT_TRUE(test::run(queue.mark_failed("a", "x")).ok());
  test::LogCapture logs;
  ASSERT_TRUE(test::run(queue.mark_failed("a", "tenth")).ok());
  EXPECT_TRUE(logs.contains("Offline queue item a exceeded max retries (10)")) << logs.joined();
  EXPECT_EQ(test::query_int(db, "SELECT retry_count FROM offline_queue WHERE id = 'a'"), 10);
  // Twice the longest wait, so an item that was merely postponed would be due again by now.
  clock->advance(48h);
  EXPECT_TRUE(ready_ids().empty());
  EXPECT_EQ(test::run(queue.count()), 1) << "given up but still counted";
}

TEST_F(QueueFixture, MarkFailedAndRemoveOfUnknownIds) {
  ASSERT_TRUE(test::run(queue.enqueue(item("a"))).ok());
  auto r = test::run(queue.mark_failed("nope", "x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Failed to get retry count");
  // The failed call must not touch other rows.
  EXPECT_EQ(test::query_int(db, "SELECT retry_count FROM offline_queue WHERE id = 'a'"), 0);

  // The removal line is looked for at debug level, so the filter is opened up before the capture.
  set_log_filter(*LogFilter::parse("debug"));
  test::LogCapture logs;
  // Removing an id that is not there succeeds and is logged like a real removal, so a repeated
  // remove() does no harm.
  EXPECT_TRUE(test::run(queue.remove("nope")).ok());
  EXPECT_TRUE(logs.contains("Removed offline queue item: nope"));
  EXPECT_TRUE(test::run(queue.remove("a")).ok());
  EXPECT_EQ(test::run(queue.count()), 0);
}

TEST_F(QueueFixture, RemovingAnItemRemovesItsSpooledCopyButNeverAUsersFile) {
  test::ScopedEnv xdg("XDG_DATA_HOME", (dir / "xdg").string());
  // Makes a copy inside the queue's spool folder; the hash passed in is that of the same content.
  // The item then points at this copy and not at the unpacked file.
  auto spooled = spool_file(queue.spool(), dir.write("unpacked/inv.pdf", "%PDF spooled"), sha256_hex("%PDF spooled"));
  ASSERT_TRUE(spooled) << spooled.error().full_text();
  const auto users_file = dir.write("docs/own.pdf", "%PDF the user's own");
  auto a = item("a"), b = item("b");
  a.file_path = spooled->string();
  b.file_path = users_file.string();
  ASSERT_TRUE(test::run(queue.enqueue(a)).ok());
  ASSERT_TRUE(test::run(queue.enqueue(b)).ok());
  EXPECT_EQ(test::run(queue.file_paths()).value(), (std::set<std::string>{a.file_path, b.file_path}));

  ASSERT_TRUE(test::run(queue.remove("a")).ok());
  // The copy's own folder must go too, or empty folders would pile up in the spool.
  EXPECT_FALSE(std::filesystem::exists(spooled->parent_path()));
  ASSERT_TRUE(test::run(queue.remove("b")).ok());
  // This path lies outside the spool, so remove() deletes the row and leaves the file alone.
  EXPECT_TRUE(std::filesystem::exists(users_file));
  EXPECT_EQ(test::run(queue.count()), 0);
}

TEST_F(QueueFixture, UnreadableRowsAreSkipped) {
  for (const char* id : {"good1", "negative", "textsize", "good2"}) {
    ASSERT_TRUE(test::run(queue.enqueue(item(id))).ok());
    // A second between the items gives each its own due time, which fixes the order expected
    // below.
    clock->advance(1s);
  }
  // A negative count does not fit the unsigned field. SQLite stores the text "big" in the size
  // column as it is, so that row cannot be read as a number.
  test::exec_sql(db, "UPDATE offline_queue SET retry_count = -1 WHERE id = 'negative';"
                     "UPDATE offline_queue SET file_size_bytes = 'big' WHERE id = 'textsize';");
  EXPECT_EQ(ready_ids(), (std::vector<std::string>{"good1", "good2"}));
  // The bad rows are passed over and not deleted, so they still count towards the capacity.
  EXPECT_EQ(test::run(queue.count()), 4);
}

TEST_F(QueueFixture, CascadeOnFolderAndProfileDelete) {
  test::seed_profile_and_folder(db, "/other", "p2", "f2");
  ASSERT_TRUE(test::run(queue.enqueue(item("a", "f1", "p1"))).ok());
  ASSERT_TRUE(test::run(queue.enqueue(item("b", "f2", "p2"))).ok());
  ASSERT_TRUE(test::run(queue.enqueue(item("c", "f2", "p2"))).ok());
  // The database removes the items itself through its foreign keys: deleting folder f1 takes "a",
  // and deleting profile p2 then takes "b" and "c".
  test::exec_sql(db, "DELETE FROM folder_configs WHERE id = 'f1'");
  EXPECT_EQ(test::run(queue.count()), 2);
  test::exec_sql(db, "DELETE FROM profiles WHERE id = 'p2'");
  EXPECT_EQ(test::run(queue.count()), 0);
}

TEST(RetryBackoff, Schedule) {
  // The argument is the number of failures so far, starting at one. From the fifth on the wait
  // stays at a day, so 10 gives the same 86400 seconds as 5.
  const std::pair<uint32_t, int64_t> cases[] = {{1, 120}, {2, 600}, {3, 3600}, {4, 14400}, {5, 86400}, {6, 86400},
                                                {10, 86400}};
  for (auto [n, s] : cases) EXPECT_EQ(retry_backoff(n).count(), s) << n;
}

}  // namespace
}  // namespace quorvik
