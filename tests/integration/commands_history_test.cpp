// History pages, the CSV export and clearing history, through the dispatcher.

#include "command_fixture.h"

namespace quorvik::test {
namespace {

class HistoryCommands : public CommandFixture {
 protected:
  void SetUp() override {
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
    insert_history("h2", {{"detected_at", "2026-03-05T10:00:00+00:00"},
                          {"file_name", "say \"hi\".csv"},
                          {"file_hash", "short"},
                          {"file_extension", "csv"},
                          {"currency", nullptr},
                          {"amount", 0.0},
                          {"overall_confidence", 1.0},
                          {"status", "error"},
                          {"error_message", "line1\nline2"}});
    insert_history("h3", {{"detected_at", "2026-03-05T00:00:00+00:00"}, {"file_name", "cr\r.pdf"}});
  }
};

TEST_F(HistoryCommands, PagesOfEveryStatusWithFilters) {
  auto a = call("get_history");
  ASSERT_TRUE(a.ok) << a.error;
  auto page = a.value();
  EXPECT_EQ(page_ids(page), (std::vector<std::string>{"h2", "h3", "h1"}));
  EXPECT_EQ(page["total"], 3);
  EXPECT_EQ(page["items"][2].dump(),
            R"({"id":"h1","file_name":"plain.pdf","file_hash":"0123456789abcdef","classified_as":"ap_invoice",)"
            R"("vendor_name":"Acme, Inc","amount":1234.5,"currency":"INR","status":"auto_posted",)"
            R"("detected_at":"2026-03-04T09:00:00+00:00","processed_at":"2026-03-04T09:00:03+00:00",)"
            R"("posted_at":"2026-03-04T09:00:05+00:00","error_message":null,"entity_id":")" + entity_id + R"("})");
  EXPECT_EQ(page["items"][0]["currency"], "INR");
  EXPECT_EQ(page["items"][1]["classified_as"], nullptr);
  EXPECT_EQ(a.json.substr(a.json.find("],\"total\"")), R"(],"total":3,"page":1,"per_page":50})");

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
  const std::string expected =
      header +
      "\"say \"\"hi\"\".csv\",,,0.00,error,2026-03-05T10:00:00+00:00,,short,csv,100.0%,\"line1\nline2\"," + folder +
      "\n" + "cr\r.pdf,,,,pending,2026-03-05T00:00:00+00:00,,hash-h3,pdf,,," + folder + "\n" +
      "plain.pdf,ap_invoice,\"Acme, Inc\",1234.50,auto_posted,2026-03-04T09:00:00+00:00,2026-03-04T09:00:05+00:00,"
      "0123456789ab,pdf,92.3%,," + folder + "\n";
  EXPECT_EQ(a.value().get<std::string>(), expected);

  // A bare date as toDate leaves out that day's later entries; as fromDate it starts the day.
  auto bounded = call("export_history_csv", Json{{"toDate", "2026-03-05"}}).value().get<std::string>();
  EXPECT_EQ(bounded, header + expected.substr(expected.find("plain.pdf")));
  auto from = call("export_history_csv", Json{{"fromDate", "2026-03-05"}, {"status", "pending"}}).value();
  EXPECT_EQ(from.get<std::string>(), header + "cr\r.pdf,,,,pending,2026-03-05T00:00:00+00:00,,hash-h3,pdf,,," +
                                         folder + "\n");
  exec_sql(db, "DELETE FROM sync_history");
  EXPECT_EQ(call("export_history_csv").value().get<std::string>(), header);
}

TEST_F(HistoryCommands, ClearHistoryByScope) {
  auto deleted = [&](Json args) {
    auto a = call("clear_history", std::move(args));
    EXPECT_TRUE(a.ok) << a.error;
    return a.ok ? a.value()["deleted_count"].get<int64_t>() : -1;
  };
  EXPECT_EQ(call("clear_history", Json{{"scope", "All"}}).error, "Invalid scope: All");
  EXPECT_EQ(call("clear_history", Json{{"scope", "FOLDER"}, {"scopeId", folder_id}}).error, "Invalid scope: FOLDER");
  EXPECT_EQ(deleted({{"scope", "folder"}}), 0);
  EXPECT_EQ(deleted({{"scope", "profile"}, {"scopeId", nullptr}}), 0);
  EXPECT_EQ(deleted({{"scope", "folder"}, {"scopeId", "other"}}), 0);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sync_history"), 3);

  // A delete the database refuses is reported, not answered as 0 rows.
  exec_sql(
      db,
      "CREATE TRIGGER keep_history BEFORE DELETE ON sync_history BEGIN SELECT RAISE(ABORT, 'history is kept'); END");
  EXPECT_EQ(call("clear_history", Json{{"scope", "all"}}).error, "Database error: history is kept");
  exec_sql(db, "DROP TRIGGER keep_history");

  EXPECT_EQ(call("clear_history", Json{{"scope", "folder"}, {"scopeId", folder_id}}).json, R"({"deleted_count":3})");
  insert_history("h4");
  insert_history("h5");
  EXPECT_EQ(deleted({{"scope", "profile"}, {"scopeId", profile_id}}), 2);
  insert_history("h6");
  EXPECT_EQ(deleted({{"scope", "all"}}), 1);
  EXPECT_EQ(deleted({{"scope", "all"}}), 0);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM folder_configs"), 1);
}

}  // namespace
}  // namespace quorvik::test
