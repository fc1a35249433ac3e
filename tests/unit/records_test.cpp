// The record argument reader and the result records' JSON form.

#include "commands/record_reader.h"
#include "commands/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvik {
namespace {

// Folds the outcome into one string, so input accepted by mistake shows as "<accepted>" in the
// failure instead of reading an error that is not there.
std::string reader_error(const Json& v) {
  auto r = read_create_folder_input(v);
  return r ? std::string("<accepted>") : r.error().message;
}

TEST(CreateFolderInputReader, AcceptsObjectAndArrayForms) {
  // An optional field may be null or absent with the same result. `profileId` is an unknown key
  // here and is ignored; had it been taken for `profile_id`, its number would have been refused as
  // a non-string.
  auto minimal = read_create_folder_input(
      Json{{"profile_id", "p"}, {"entity_id", "e"}, {"folder_path", "/x"}, {"display_name", "X"},
           {"schedule_interval", "1h"}, {"document_type", nullptr}, {"profileId", 5}});
  ASSERT_TRUE(minimal.ok()) << minimal.error().message;
  EXPECT_EQ(minimal->profile_id, "p");
  EXPECT_EQ(minimal->folder_path, "/x");
  EXPECT_FALSE(minimal->document_type || minimal->watch_mode || minimal->auto_post_threshold ||
               minimal->archive_behaviour || minimal->watch_subdirs);

  auto full = read_create_folder_input(Json{{"profile_id", "p"}, {"entity_id", "e"}, {"folder_path", "/x"},
                                            {"display_name", "X"}, {"document_type", "receipt"},
                                            {"watch_mode", "scheduled"}, {"auto_post_threshold", 1},
                                            {"archive_behaviour", "move"}, {"watch_subdirs", true}});
  ASSERT_TRUE(full.ok());
  // The JSON integer 1 is accepted for a floating-point field.
  EXPECT_EQ(*full->auto_post_threshold, 1.0);
  EXPECT_EQ(*full->watch_subdirs, true);
  EXPECT_EQ(*full->watch_mode, "scheduled");

  // The array form is positional: four required strings, then the five optional fields, which must
  // be present even when null.
  auto array = read_create_folder_input(Json::parse(R"(["p","e","/x","X",null,null,null,null,null])"));
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(array->display_name, "X");
  EXPECT_FALSE(array->watch_subdirs);
}

TEST(CreateFolderInputReader, RefusesWithTheReadersTexts) {
  // The rows also fix which fault is reported when there are several. In an array, elements are
  // read in turn before the length is judged: ["p",7] is too short as well, yet the answer is
  // about the 7. Too few and too many elements have different texts, and just the first names the
  // expected count.
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"profile_id":"p","display_name":"X"})", "missing field `entity_id`"},
      {R"({"profile_id":"p","entity_id":"e","folder_path":"/x","display_name":null})",
       "invalid type: null, expected a string"},
      {R"({"profile_id":"p","entity_id":"e","folder_path":"/x","display_name":"X","watch_subdirs":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"profile_id":"p","entity_id":"e","folder_path":"/x","display_name":"X","auto_post_threshold":"0.9"})",
       "invalid type: string \"0.9\", expected f64"},
      // Keys are visited in byte order: display_name comes before watch_subdirs.
      {R"({"watch_subdirs":1,"display_name":null})", "invalid type: null, expected a string"},
      // A wrong type is reported before a missing field.
      {R"({"watch_mode":5,"entity_id":"e","folder_path":"/x","display_name":"X"})",
       "invalid type: integer `5`, expected a string"},
      {R"({"Profile_id":"p","profileId":"p","entity_id":"e","folder_path":"/x","display_name":"X"})",
       "missing field `profile_id`"},
      {R"(["p","e","/x","X",null,null,null,null])",
       "invalid length 8, expected struct CreateFolderInput with 9 elements"},
      {R"(["p","e","/x","X",null,null,null,null,null,null])", "invalid length 10, expected fewer elements in array"},
      {R"(["p",7])", "invalid type: integer `7`, expected a string"},
      {R"("config")", "invalid type: string \"config\", expected struct CreateFolderInput"},
      {"null", "invalid type: null, expected struct CreateFolderInput"},
  };
  for (const auto& c : cases) EXPECT_EQ(reader_error(Json::parse(c.json)), c.message) << c.json;
}

TEST(TallyImportRequestReader, ReadsBothFormsAndNamesTheFirstMissingField) {
  // This record uses camelCase keys, unlike the folder input. A null `profileId` and an absent
  // `gatewayUrl` both read as empty, and `extra` is ignored.
  auto obj = read_tally_import_request(
      Json{{"entityId", "e"}, {"company", "Acme"}, {"fromDate", "20240401"}, {"toDate", "20250331"},
           {"profileId", nullptr}, {"extra", 1}});
  ASSERT_TRUE(obj.ok()) << obj.error().message;
  EXPECT_FALSE(obj->profile_id);
  EXPECT_EQ(obj->company, "Acme");
  EXPECT_FALSE(obj->gateway_url);

  auto arr = read_tally_import_request(Json::parse(R"(["p","e","Acme","a","b","http://127.0.0.1:9000"])"));
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(*arr->profile_id, "p");
  EXPECT_EQ(*arr->gateway_url, "http://127.0.0.1:9000");

  // `fromDate` is missing too; `entityId` is the one reported.
  EXPECT_EQ(read_tally_import_request(Json{{"company", "A"}, {"toDate", "b"}}).error().message,
            "missing field `entityId`");
  EXPECT_EQ(read_tally_import_request(Json::parse(R"(["p","e"])")).error().message,
            "invalid length 2, expected struct TallyImportRequest with 6 elements");
  // The first six elements are valid, with null allowed at both optional ends, so the seventh is
  // the fault that gets reported.
  EXPECT_EQ(read_tally_import_request(Json::parse(R"([null,"e","c","a","b",null,1])")).error().message,
            "invalid length 7, expected fewer elements in array");
  EXPECT_EQ(read_tally_import_request(Json(true)).error().message,
            "invalid type: boolean `true`, expected struct TallyImportRequest");
}

TEST(RecordArgument, WrapsTheReadersTextInTheBridgesMessage) {
  // Json::array makes the one-element array explicit, where bare braces would be easy to misread.
  CommandArgs args("add_folder", Json{{"config", Json::array({"p"})}});
  EXPECT_EQ(create_folder_input_arg(args, "config").error().message,
            "invalid args `config` for command `add_folder`: invalid length 1, expected struct CreateFolderInput "
            "with 9 elements");
  // An absent argument keeps the plain missing-key text, because there is no value for the reader
  // to judge.
  CommandArgs none("add_folder", Json::object());
  EXPECT_EQ(create_folder_input_arg(none, "config").error().message, "command add_folder missing required key config");
}

// Whole strings are compared, so renaming, reordering or dropping a key fails here. JSON has no
// NaN or infinity, and both are written as null instead of producing invalid text or an error.
TEST(ResultRecords, KeepFieldOrderAndWriteNonFiniteAsNull) {
  // Fields not set here show the record's defaults: empty strings, false, 0, and null for the
  // optional ones.
  FolderSummary f;
  f.id = "f";
  f.auto_post_threshold = std::nan("");
  EXPECT_EQ(json_dump(to_json(f)),
            R"({"id":"f","profile_id":"","entity_id":"","folder_path":"","display_name":"","document_type":"",)"
            R"("watch_mode":"","auto_post_enabled":false,"auto_post_threshold":null,"is_active":false,)"
            R"("cloud_provider":null,"last_sync_at":null,"files_processed":0,"is_watching":false})");

  HistoryItem h;
  h.amount = std::numeric_limits<double>::infinity();
  h.currency = "INR";
  EXPECT_EQ(json_dump(to_json(h)),
            R"({"id":"","file_name":"","file_hash":"","classified_as":null,"vendor_name":null,"amount":null,)"
            R"("currency":"INR","status":"","detected_at":"","processed_at":null,"posted_at":null,)"
            R"("error_message":null,"entity_id":""})");

  // A default-constructed result already says success, so code that reports a failure has to clear
  // the flag itself.
  EXPECT_EQ(json_dump(to_json(ConnectionTestResult{})),
            R"({"success":true,"tenant_id":null,"tenant_name":null,"plan_tier":null,"entities":[],"error":null})");
  EXPECT_EQ(json_dump(to_json(SyncStatus{})), R"({"is_syncing":false,"current_folder_id":null,"last_sync_all":null})");
  // Filled by position with five different numbers, so two swapped fields would show in the
  // output.
  EXPECT_EQ(json_dump(to_json(SyncResult{1, 0, 2, 3, 4})),
            R"({"processed":1,"posted":0,"queued":2,"errors":3,"skipped_duplicates":4})");
  // An empty page still reports page 1 and 50 per page.
  EXPECT_EQ(json_dump(to_json(QueuePage{})),
            R"({"items":[],"total":0,"page":1,"per_page":50,"high_confidence_count":0})");
  // Free-form Json has no field order to keep: its keys come out sorted, in nested objects as
  // well.
  EXPECT_EQ(json_dump(to_ordered(Json{{"b", 1}, {"a", Json{{"z", 1}, {"y", 2}}}})), R"({"a":{"y":2,"z":1},"b":1})");
}

// A complete row that the reader accepts; the tests below take a copy and spoil parts of it.
// `amount` and `overall_confidence` are integers on purpose, to show that they are read as
// floating-point numbers.
Json queue_row() {
  return Json{{"id", "h1"},
              {"file_name", "a.pdf"},
              {"file_extension", "pdf"},
              {"classified_as", "receipt"},
              {"classification_confidence", 0.5},
              {"vendor_name", "V"},
              {"amount", 10},
              {"currency", "USD"},
              {"invoice_date", nullptr},
              {"overall_confidence", 1},
              {"status", "pending"},
              {"entity_id", "e"},
              {"detected_at", "t"},
              {"is_new_vendor", true},
              {"is_amount_anomaly", false},
              {"is_gst_mismatch", false},
              {"is_duplicate_warning", false},
              {"is_period_locked", false}};
}

TEST(QueueItemFromRow, AppliesTheLenientAndStrictRules) {
  auto item = queue_item_from_row(queue_row());
  ASSERT_TRUE(item);
  EXPECT_EQ(item->overall_confidence, 1.0);
  EXPECT_EQ(*item->amount, 10.0);
  EXPECT_FALSE(item->invoice_date);

  // Five departures that are tolerated together, each replaced by a fallback. The row is still
  // accepted, so callers cannot tell these fallbacks from real values.
  auto lenient = queue_row();
  lenient["currency"] = nullptr;
  lenient["classified_as"] = nullptr;
  lenient["is_new_vendor"] = 1;
  lenient["classification_confidence"] = "x";
  lenient.erase("vendor_name");
  auto l = queue_item_from_row(lenient);
  ASSERT_TRUE(l);
  // A null currency becomes "INR", whereas the row's own "USD" would have been kept.
  EXPECT_EQ(l->currency, "INR");
  EXPECT_EQ(l->classified_as, "");
  // The number 1 is not read as true; a flag of the wrong type falls back to false.
  EXPECT_FALSE(l->is_new_vendor);
  // Text in place of a number gives 0.0 and does not reject the row.
  EXPECT_EQ(l->classification_confidence, 0.0);
  EXPECT_FALSE(l->vendor_name);

  // These three have no fallback: a null in any of them rejects the row.
  for (const char* key : {"status", "id", "detected_at"}) {
    auto bad = queue_row();
    bad[key] = nullptr;
    EXPECT_FALSE(queue_item_from_row(bad)) << key;
  }
  // Null and absent differ here. A null currency was accepted above, but a row without the key is
  // refused, so a query feeding this reader must select these columns even where their values may
  // be null.
  for (const char* key : {"overall_confidence", "currency", "is_period_locked"}) {
    auto bad = queue_row();
    bad.erase(key);
    EXPECT_FALSE(queue_item_from_row(bad)) << key;
  }
}

}  // namespace
}  // namespace quorvik
