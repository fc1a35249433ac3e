// History pages, the CSV export and clearing history, through the dispatcher.

#include "command_fixture.h"

namespace quorvik::test {
namespace {

// Seeds three rows that the tests share: h1 with nearly every column filled, h2 with awkward text
// and edge values, and h3 left mostly to the defaults.
class HistoryCommands : public CommandFixture {
 protected:
  void SetUp() override {
    // The base set-up and seed() come first, because the rows inserted below belong to the seeded
    // profile, entity and folder.
    CommandFixture::SetUp();
    seed();
    insert_history("h1", {{"detected_at", "2026-03-04T09:00:00+00:00"},
                          {"file_name", "plain.pdf"},
                          {"file_hash", "0123456789abcdef"},
                          {"classified_as", "ap_invoice"},
                          {"vendor_name", "Acme, Inc"},
                          {"amount", 1234.5},
                          {"overall_confidence", 0.9234},
                          {"status", "auto_posted"},
                          {"posted_at", "2026-03-04T09:00:05+00:00"},
                          {"extraction_completed_at", "2026-03-04T09:00:03+00:00"}});
    // This row carries the edge cases: quotes in the name, a hash shorter than the export's cut, a
    // null currency, an amount of zero and a line break in the error.
    insert_history("h2", {{"detected_at", "2026-03-05T10:00:00+00:00"},
                          {"file_name", "say \"hi\".csv"},
                          {"file_hash", "short"},
                          {"file_extension", "csv"},
                          {"currency", nullptr},
                          {"amount", 0.0},
                          {"overall_confidence", 1.0},
                          {"status", "error"},
                          {"error_message", "line1\nline2"}});
    // Detected exactly at midnight, which puts it on the edge of the date filters. Its name holds
    // a lone carriage return, and its status is the default, pending.
    insert_history("h3", {{"detected_at", "2026-03-05T00:00:00+00:00"}, {"file_name", "cr\r.pdf"}});
  }
};

TEST_F(HistoryCommands, PagesOfEveryStatusWithFilters) {
  auto a = call("get_history");
  ASSERT_TRUE(a.ok) << a.error;
  auto page = a.value();
  // Newest detection first: h2 at 10:00 on 5 March, h3 at midnight that day, then h1 from 4 March.
  EXPECT_EQ(page_ids(page), (std::vector<std::string>{"h2", "h3", "h1"}));
  EXPECT_EQ(page["total"], 3);
  // processed_at is taken from extraction_completed_at, 09:00:03, and stays apart from posted_at
  // two seconds later.
  EXPECT_EQ(page["items"][2].dump(),
            R"({"id":"h1","file_name":"plain.pdf","file_hash":"0123456789abcdef","classified_as":"ap_invoice",)"
            R"("vendor_name":"Acme, Inc","amount":1234.5,"currency":"INR","status":"auto_posted",)"
            R"("detected_at":"2026-03-04T09:00:00+00:00","processed_at":"2026-03-04T09:00:03+00:00",)"
            R"("posted_at":"2026-03-04T09:00:05+00:00","error_message":null,"entity_id":")" + entity_id + R"("})");
  // h2 was stored with a null currency, and the page shows INR for it.
  EXPECT_EQ(page["items"][0]["currency"], "INR");
  EXPECT_EQ(page["items"][1]["classified_as"], nullptr);
  EXPECT_EQ(a.json.substr(a.json.find("],\"total\"")), R"(],"total":3,"page":1,"per_page":50})");

  // total counts all rows that match the filter, whatever the page holds. Page 2 of size 2 gives
  // h1 with total 3; page 9 and a perPage of 0 give no items and still 3. An empty status is a
  // filter that matches nothing, not a missing one.
  struct Case {
    Json args;
    std::vector<std::string> items;
    uint32_t total;
  } cases[] = {
      {{{"status", "pending"}, {"profileId", profile_id}}, {"h3"}, 1},
      {{{"status", "pending"}, {"profileId", "other"}}, {}, 0},
      {{{"status", ""}}, {}, 0},
      {{{"perPage", 0}}, {}, 3},
      {{{"page", 2}, {"perPage", 2}}, {"h1"}, 3},
      {{{"page", 9}, {"perPage", 2}}, {}, 3},
  };
  for (auto& c : cases) {
    auto p = call("get_history", c.args).value();
    EXPECT_EQ(page_ids(p), c.items) << c.args;
    EXPECT_EQ(p["total"], c.total) << c.args;
  }
}

TEST_F(HistoryCommands, CsvExportMatchesTheGoldenText) {
  const std::string folder = files.path().string();
  const std::string header =
      "File Name,Type,Vendor,Amount,Status,Detected At,Posted At,File Hash,Extension,Confidence,Error,Folder\n";
  auto a = call("export_history_csv");
  ASSERT_TRUE(a.ok) << a.error;
  // Fields with a comma, a quote, a line feed or a carriage return are quoted, and inner quotes
  // are doubled. The hash is cut to 12 characters, so 0123456789abcdef becomes 0123456789ab while
  // "short" stays whole. Confidence 0.9234 prints as 92.3%. An amount of 0 prints as 0.00, but a
  // missing one leaves the field empty.
  const std::string expected =
      header +
      "\"say \"\"hi\"\".csv\",,,0.00,error,2026-03-05T10:00:00+00:00,,short,csv,100.0%,\"line1\nline2\"," + folder +
      "\n" + "\"cr\r.pdf\",,,,pending,2026-03-05T00:00:00+00:00,,hash-h3,pdf,,," + folder + "\n" +
      "plain.pdf,ap_invoice,\"Acme, Inc\",1234.50,auto_posted,2026-03-04T09:00:00+00:00,2026-03-04T09:00:05+00:00,"
      "0123456789ab,pdf,92.3%,," + folder + "\n";
  EXPECT_EQ(a.value().get<std::string>(), expected);

  // A bare date as toDate leaves out that day's later entries; as fromDate it starts the day.
  auto bounded = call("export_history_csv", Json{{"toDate", "2026-03-05"}}).value().get<std::string>();
  // Even h3 at midnight lies after the bare date, so h1 from the day before is the one row left.
  EXPECT_EQ(bounded, header + expected.substr(expected.find("plain.pdf")));
  // The status filter drops h2, which leaves h3 to show that midnight itself is inside the range.
  auto from = call("export_history_csv", Json{{"fromDate", "2026-03-05"}, {"status", "pending"}}).value();
  EXPECT_EQ(from.get<std::string>(), header + "\"cr\r.pdf\",,,,pending,2026-03-05T00:00:00+00:00,,hash-h3,pdf,,," +
                                         folder + "\n");
  exec_sql(db, "DELETE FROM sync_history");
  // An empty result is still a file with its header line.
  EXPECT_EQ(call("export_history_csv").value().get<std::string>(), header);
}

// The page indexes change how the rows are found, never what a page or the export
// answers: every page of every filter, and the export under each filter, read the same
// with the indexes as with the single-column ones alone, rows of the same instant in the
// same order. With them, no page sorts.
TEST_F(HistoryCommands, PagesAndExportReadTheSameWithThePageIndexes) {
  auto [other_profile, other_entity] = connect("t2", "Beta");
  TempDir other_files;
  // Manual mode keeps a watcher from adding rows of its own while the two sets of answers are
  // compared.
  const std::string other_folder = add_folder(other_profile, other_entity, other_files.path().string(),
                                              {{"watch_mode", "manual"}});
  const char* statuses[] = {"pending", "auto_posted", "error", "pending", "rejected"};
  for (int i = 0; i < 90; ++i) {
    const bool other = i % 3 == 0;
    // Rows 30 apart share a second. For i = 1, 31 and 61 that is second 7, each with the fraction
    // .25, so three rows fall on one instant and only the tie rule orders them.
    const int second = (i * 37) % 30;  // inserted out of time order, and up to three rows an instant
    Json columns = {{"detected_at", fmt::format("2026-02-01T00:{:02}:{:02}.{}+00:00", second / 60, second % 60,
                                                i % 4 == 0 ? "5" : "25")},
                    {"status", statuses[i % 5]},
                    {"amount", i * 10.25},
                    {"vendor_name", fmt::format("Vendor {}", i % 7)}};
    if (other) {
      columns["profile_id"] = other_profile;
      columns["entity_id"] = other_entity;
      columns["folder_config_id"] = other_folder;
    }
    // Six rows, from r00 to r85, hold text where a flag belongs, so leaving them out must work the
    // same under both query plans.
    if (i % 17 == 0) columns["is_new_vendor"] = "not a flag";  // a row the readers leave out
    insert_history(fmt::format("r{:02}", i), columns);
  }

  // No filter, the two real profiles and one without rows are each combined with no status, two
  // used ones and the empty one, which gives 16 filters.
  const std::vector<std::optional<std::string>> profiles = {std::nullopt, profile_id, other_profile, "ghost"};
  const std::vector<std::optional<std::string>> filter_statuses = {std::nullopt, "pending", "error", ""};
  // Each filter yields 18 page answers and 2 exports, 320 texts in all, always in the same order
  // so that two runs can be compared by position.
  auto answers = [&] {
    std::vector<std::string> out;
    for (const auto& profile : profiles) {
      for (const auto& status : filter_statuses) {
        Json args = Json::object();
        if (profile) args["profileId"] = *profile;
        if (status) args["status"] = *status;
        for (int page = 0; page <= 8; ++page) {
          args["page"] = page;
          args["perPage"] = 7;
          for (const char* command : {"get_queue", "get_history"}) {
            auto a = call(command, args);
            // The command and its arguments are part of the text, so a mismatch names the query it
            // came from. An error is recorded as an answer too.
            out.push_back(fmt::format("{} {} -> {}", command, args.dump(), a.ok ? a.json : "error: " + a.error));
          }
        }
        Json csv_args = Json::object();
        if (profile) csv_args["profileId"] = *profile;
        if (status) csv_args["status"] = *status;
        // The empty entry means no fromDate and has to come first, because csv_args is kept
        // between the two turns.
        for (const char* from : {"", "2026-02-01T00:00:15"}) {
          if (*from) csv_args["fromDate"] = from;
          auto a = call("export_history_csv", csv_args);
          out.push_back(fmt::format("csv {} -> {}", csv_args.dump(), a.ok ? a.json : "error: " + a.error));
        }
      }
    }
    return out;
  };

  // The list statements of every filter, as the commands write them.
  const std::string queue_cols(QUEUE_COLUMNS), history_cols(HISTORY_COLUMNS);
  // rowid DESC settles the order of rows with the same detected_at. Without it the order of ties
  // could change with the index used.
  const std::string order = " ORDER BY detected_at DESC, rowid DESC LIMIT 7 OFFSET 7";
  const std::vector<std::string> lists = {
      "SELECT " + queue_cols + " FROM sync_history WHERE status = ?1" + order,
      "SELECT " + queue_cols + " FROM sync_history WHERE status = ?1 AND profile_id = ?2" + order,
      "SELECT " + history_cols + " FROM sync_history " + order,
      "SELECT " + history_cols + " FROM sync_history WHERE profile_id = ?1" + order,
  };
  // The fourth column of EXPLAIN QUERY PLAN, index 3, describes the step. The lock is held until
  // the lambda returns, so it is free again for the next command.
  auto plan = [&](const std::string& sql) {
    auto lock = db->try_lock();
    auto st = (*lock)->prepare("EXPLAIN QUERY PLAN " + sql);
    std::string out;
    while (st && st->step().value_or(false)) out += st->text(3).value_or("?") + "; ";
    return out;
  };
  // SQLite names a temporary B-tree in the plan when it has to sort, so its absence means that an
  // index already delivers the order.
  for (const auto& sql : lists) EXPECT_EQ(plan(sql).find("TEMP B-TREE"), std::string::npos) << sql << "\n" << plan(sql);

  // These answers must be collected before the indexes are dropped, as they are one side of the
  // comparison.
  const auto with_indexes = answers();
  exec_sql(db, "DROP INDEX idx_history_status_detected; DROP INDEX idx_history_profile_status_detected; "
               "DROP INDEX idx_history_profile_detected;");
  // The first list now needs a sort, which proves that the second set of answers really comes from
  // another plan.
  EXPECT_NE(plan(lists[0]).find("TEMP B-TREE"), std::string::npos) << "the indexes were not dropped";
  const auto without = answers();
  // Equal sizes are required before the loop indexes both lists with one counter.
  ASSERT_EQ(with_indexes.size(), without.size());
  for (size_t i = 0; i < without.size(); ++i) EXPECT_EQ(with_indexes[i], without[i]);
}

// What the page receives is the export's text in the bridge's envelope, byte for byte as
// the envelope dumped whole. The reader kept from one export to the next sees every
// commit made before its export, holds no snapshot after it (the log checkpoints to the
// end), and giving the memory back changes no answer.
TEST_F(HistoryCommands, ExportsThroughTheBridgeReadTheTableAsItIsNow) {
  // The route under test: the dispatcher's result goes straight into bridge_reply, as it would on
  // its way to the page.
  auto reply = [&](Json args) {
    return bridge_reply(run(dispatch_command(app, state, "export_history_csv", std::move(args))));
  };
  // The reference builds the same envelope as one JSON value and dumps it in one go. The ordered
  // object keeps "ok" ahead of "value". It reads the result directly, so it is for arguments that
  // succeed.
  auto dumped_whole = [&](Json args) {
    auto r = run(dispatch_command(app, state, "export_history_csv", std::move(args)));
    OrderedJson envelope = OrderedJson::object();
    envelope["ok"] = true;
    envelope["value"] = std::move(*r);
    return json_dump(envelope);
  };
  for (const Json& args : {Json::object(), Json{{"status", "error"}}, Json{{"toDate", "2026-03-05"}}})
    EXPECT_EQ(reply(args), dumped_whole(args)) << args;
  // A status of 1 is refused by the argument rules. The expected text is taken from the plain call
  // and dumped as JSON, so its quotes are escaped the same way.
  EXPECT_EQ(reply(Json{{"status", 1}}),
            R"({"error":)" + json_dump(Json(call("export_history_csv", {{"status", 1}}).error)) + R"(,"ok":false})");

  (void)reply(Json::object());
  // This row is committed after an export has already run, so a reader still on its old snapshot
  // would miss it.
  insert_history("h4", {{"detected_at", "2026-03-06T08:00:00+00:00"}, {"file_name", "late.pdf"}});
  const std::string now = reply(Json::object());
  EXPECT_NE(now.find("late.pdf"), std::string::npos) << "the kept reader read an old snapshot";
  {
    // The inner block ends the lock's life before the commands below need the database again.
    auto lock = db->try_lock();
    auto st = (*lock)->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_TRUE(st && *st->step());
    // The first column of the checkpoint's result is its busy flag. It is 0 only if no reader or
    // writer kept the checkpoint from finishing.
    EXPECT_EQ(*st->int64(0), 0) << "a reader holds the log back";
  }

  // Both pages are read before the memory is released, so they can be compared with the same calls
  // afterwards.
  const std::string queue = call("get_queue").json, history = call("get_history", {{"page", 1}, {"perPage", 2}}).json;
  run(db->release_memory());
  EXPECT_EQ(reply(Json::object()), now);
  EXPECT_EQ(call("get_queue").json, queue);
  EXPECT_EQ(call("get_history", {{"page", 1}, {"perPage", 2}}).json, history);
}

TEST_F(HistoryCommands, ClearHistoryByScope) {
  // Returns -1 when the call fails, a value that no expected count can match.
  auto deleted = [&](Json args) {
    auto a = call("clear_history", std::move(args));
    EXPECT_TRUE(a.ok) << a.error;
    return a.ok ? a.value()["deleted_count"].get<int64_t>() : -1;
  };
  // Scopes are compared exactly, so "All" and "FOLDER" are refused and delete nothing.
  EXPECT_EQ(call("clear_history", Json{{"scope", "All"}}).error, "Invalid scope: All");
  EXPECT_EQ(call("clear_history", Json{{"scope", "FOLDER"}, {"scopeId", folder_id}}).error, "Invalid scope: FOLDER");
  // A folder or profile scope with a missing or null scopeId matches no rows. It must not widen
  // into deleting everything.
  EXPECT_EQ(deleted({{"scope", "folder"}}), 0);
  EXPECT_EQ(deleted({{"scope", "profile"}, {"scopeId", nullptr}}), 0);
  EXPECT_EQ(deleted({{"scope", "folder"}, {"scopeId", "other"}}), 0);
  // All three seeded rows are still there after the refused scopes and the calls that matched
  // nothing.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sync_history"), 3);

  // A delete the database refuses is reported, not answered as 0 rows.
  exec_sql(
      db,
      "CREATE TRIGGER keep_history BEFORE DELETE ON sync_history BEGIN SELECT RAISE(ABORT, 'history is kept'); END");
  // The trigger's own message comes through behind the "Database error" prefix, and the rows stay
  // for the folder delete that follows.
  EXPECT_EQ(call("clear_history", Json{{"scope", "all"}}).error, "Database error: history is kept");
  exec_sql(db, "DROP TRIGGER keep_history");

  EXPECT_EQ(call("clear_history", Json{{"scope", "folder"}, {"scopeId", folder_id}}).json, R"({"deleted_count":3})");
  insert_history("h4");
  insert_history("h5");
  // Each scope gets fresh rows, since the delete before it emptied the table.
  EXPECT_EQ(deleted({{"scope", "profile"}, {"scopeId", profile_id}}), 2);
  insert_history("h6");
  EXPECT_EQ(deleted({{"scope", "all"}}), 1);
  EXPECT_EQ(deleted({{"scope", "all"}}), 0);
  // Even the widest scope leaves the folder itself in place; only history rows go.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM folder_configs"), 1);
}

}  // namespace
}  // namespace quorvik::test
