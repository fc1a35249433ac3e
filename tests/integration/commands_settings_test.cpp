// Settings through the dispatcher: the merged read, writes and the "settings-changed" event.

#include "command_fixture.h"

namespace quorvik::test {
namespace {

using SettingsCommands = CommandFixture;

// Follows settings through their whole path: stored JSON text, the merged read, global and profile
// writes, and one event for each successful update.
TEST_F(SettingsCommands, RoundTripWithTheEvent) {
  auto [profile, entity] = connect();
  // A new database comes with default settings; without them the reads below show just what the
  // test stores.
  exec_sql(db, "DELETE FROM settings");
  EXPECT_EQ(call("get_settings").json, "{}");

  // Values are kept as JSON text. The row 'bare' is not valid JSON and is shown as the text
  // itself, while 'null' becomes a JSON null and 0.92 a number.
  exec_sql(db,
           "INSERT INTO settings (id, profile_id, setting_key, setting_value) VALUES "
           "('a', NULL, 'auto_update_check', '\"daily\"'), ('b', NULL, 'bare', 'daily'), "
           "('c', NULL, 'threshold', '0.92'), ('d', NULL, 'nothing', 'null')");
  EXPECT_EQ(call("get_settings").json,
            R"({"auto_update_check":"daily","bare":"daily","nothing":null,"threshold":0.92})");

  ASSERT_TRUE(call("update_settings", Json{{"updates", Json{{"theme", Json{{"z", 1}, {"a", true}}}, {"threshold", 0.5}}}})
                  .ok);
  // With a profile the write makes a row of its own beside the global one, so threshold now has
  // two rows: 0.5 for everyone and 0.75 for this profile.
  ASSERT_TRUE(call("update_settings", Json{{"updates", Json{{"threshold", 0.75}}}, {"profileId", profile}}).ok);
  // An object is stored with its keys sorted: z was given first, but a comes first in the text.
  EXPECT_EQ(query_text(db, "SELECT setting_value FROM settings WHERE setting_key = 'theme'"), R"({"a":true,"z":1})");
  EXPECT_EQ(query_int(db,
                      "SELECT COUNT(*) FROM settings WHERE setting_key = 'theme' AND profile_id IS NULL AND "
                      "created_at = updated_at"),
            1);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM settings WHERE setting_key = 'threshold'"), 2);

  // A profile's own value wins over the global one. A profile without a value, even an unknown
  // one, reads the global 0.5.
  EXPECT_EQ(call("get_settings").value()["threshold"], 0.5);
  EXPECT_EQ(call("get_settings", Json{{"profileId", profile}}).value()["threshold"], 0.75);
  EXPECT_EQ(call("get_settings", Json{{"profileId", "other"}}).value()["threshold"], 0.5);

  // A second write of a global key updates its one row.
  auto created = query_text(db, "SELECT id || created_at FROM settings WHERE setting_key = 'theme'");
  ASSERT_TRUE(call("update_settings", Json{{"updates", Json{{"theme", "dark"}}}}).ok);
  // The same id and creation time show that the row was changed in place, not deleted and inserted
  // again.
  EXPECT_EQ(query_text(db, "SELECT id || created_at FROM settings WHERE setting_key = 'theme'"), created);

  // An update without keys still succeeds and still sends its event, with an empty list.
  ASSERT_TRUE(call("update_settings", Json{{"updates", Json::object()}}).ok);
  EXPECT_EQ(emitter->payload_texts("settings-changed"),
            (std::vector<std::string>{R"({"changed_keys":["theme","threshold"]})", R"({"changed_keys":["threshold"]})",
                                      R"({"changed_keys":["theme"]})", R"({"changed_keys":[]})"}));
}

// The foreign key on the profile refuses the insert, and the engine's message is passed on as it
// is. No row is left behind and no event goes out.
TEST_F(SettingsCommands, UnknownProfileFailsOnTheFirstKeyWithoutEvent) {
  auto a = call("update_settings", Json{{"updates", Json{{"a", 1}, {"b", 2}}}, {"profileId", "nope"}});
  EXPECT_EQ(a.error, "FOREIGN KEY constraint failed");
  EXPECT_TRUE(emitter->payload_texts("settings-changed").empty());
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM settings WHERE setting_key IN ('a', 'b')"), 0);
  EXPECT_EQ(call("update_settings", Json{{"updates", Json::array()}}).error,
            "invalid args `updates` for command `update_settings`: invalid type: sequence, expected a map");
}

// Deep JSON is refused where its text enters, and a deep value stored before that rule
// (or written by any other hand) is shown as its text: get_settings keeps answering, also
// once the database is opened again.
TEST_F(SettingsCommands, DeepJsonIsRefusedAndTheSettingsStillAnswer) {
  // For a depth of 2 this gives [[]].
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The page's text as the bridge reads it: {"updates":{"deep":[[...]]}} adds two levels.
  auto update_text = [&](size_t depth) { return R"({"updates":{"deep":)" + nested(depth) + "}}"; };

  // With the limit of 256 that the message names, a value 255 deep plus the two outer levels makes
  // 257 and is refused; below, 254 plus 2 is exactly 256 and fits.
  for (size_t depth : {size_t{40'000}, JSON_MAX_DEPTH - 1}) {
    auto args = read_bridge_args("update_settings", update_text(depth));
    ASSERT_FALSE(args.ok()) << depth;
    EXPECT_EQ(args.error().message, "invalid args for command `update_settings`: nesting deeper than 256 levels");
  }
  auto fits = read_bridge_args("update_settings", update_text(JSON_MAX_DEPTH - 2));
  ASSERT_TRUE(fits.ok()) << fits.error().message;
  ASSERT_TRUE(call("update_settings", *fits).ok);
  EXPECT_EQ(query_text(db, "SELECT setting_value FROM settings WHERE setting_key = 'deep'"),
            nested(JSON_MAX_DEPTH - 2));

  const std::string stored = nested(40'000);
  // Writing with plain SQL goes around the depth check of the bridge. The text is brackets only,
  // so it needs no quoting.
  exec_sql(db, "UPDATE settings SET setting_value = '" + stored + "' WHERE setting_key = 'deep'");
  for (int open = 0; open < 2; ++open) {
    auto a = call("get_settings");
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value()["deep"], stored);
    EXPECT_EQ(a.value()["auto_update_check"], "daily");
    // Swaps in a repository on a newly opened connection, so the second pass reads what is in the
    // file.
    state->settings_repo = SettingsRepository(make_test_database(dir.path()));
  }
}

}  // namespace
}  // namespace quorvik::test
