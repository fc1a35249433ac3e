// Connection and profile commands through the dispatcher, against the fake service.

#include "command_fixture.h"

namespace quorvik::test {
namespace {

using ConnectionCommands = CommandFixture;

// Follows one successful connection from the request through the answer and the log to the stored
// rows. The scripted reply has no plan, a null entity code, an inactive entity and a repeated one,
// so each of these is seen in both the answer and the tables.
TEST_F(ConnectionCommands, TestConnectionLeavesAConnectedProfileBehind) {
  // The same service entity twice: the second answers the stored row's id.
  script_tenant("t1", "Acme",
                R"([{"id":"qe-1","entity_name":"Acme Ltd","entity_code":null,"currency":"INR","is_active":true},)"
                R"({"id":"qe-2","entity_name":"Acme Exports","entity_code":"AE","currency":"USD","is_active":false},)"
                R"({"id":"qe-1","entity_name":"Acme Ltd","entity_code":null,"currency":"INR","is_active":true}])",
                std::nullopt);
  LogCapture log;
  // The trailing slash is deliberate: the log line and the stored profile must show the address as
  // it was given. In the next line the leading space in the key must survive too, and the unknown
  // argument must be ignored.
  const std::string url = svc.base_url() + "/";
  auto a = call("test_connection", Json{{"url", url}, {"apiKey", " key"}, {"unknownKey", 1}});
  ASSERT_TRUE(a.ok) << a.error;
  auto v = a.value();
  ASSERT_EQ(v["entities"].size(), 3u);
  const std::string e1 = v["entities"][0]["id"], e2 = v["entities"][1]["id"];
  EXPECT_EQ(v["entities"][2]["id"], e1);
  EXPECT_NE(e1, e2);
  // Comparing the whole text pins the key order and the explicit nulls: the missing plan comes out
  // as null, and is_active is not passed on.
  EXPECT_EQ(a.json, R"({"success":true,"tenant_id":"t1","tenant_name":"Acme","plan_tier":null,"entities":[)"
                    R"({"id":")" + e1 + R"(","entity_name":"Acme Ltd","entity_code":null,"currency":"INR"},)"
                    R"({"id":")" + e2 + R"(","entity_name":"Acme Exports","entity_code":"AE","currency":"USD"},)"
                    R"({"id":")" + e1 + R"(","entity_name":"Acme Ltd","entity_code":null,"currency":"INR"}],"error":null})");
  EXPECT_TRUE(log.contains("Connected to Acme (" + url + ") — 3 entities"));

  // The key goes out unchanged and is stored raw under the profile's vault reference.
  EXPECT_EQ(svc.last_request()->header("Authorization"), "Bearer  key");
  EXPECT_EQ(query_text(db, "SELECT quorvik_url FROM profiles"), url);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM profiles WHERE is_active = 1 AND is_default = 1 AND plan_tier IS NULL"),
            1);
  EXPECT_EQ(
      query_text(db, "SELECT c.api_key FROM credential_store c JOIN profiles p ON p.vault_key_ref = c.vault_key_ref"),
      " key");
  // Length and prefix are joined into one text: 44 characters in total, of which the first 8 are
  // "profile-", leaving 36 for the part that follows.
  EXPECT_EQ(query_text(db, "SELECT length(vault_key_ref) || substr(vault_key_ref, 1, 8) FROM profiles"), "44profile-");
  // Three entities are answered and logged but two rows are stored, because the repeated qe-1 maps
  // to the row already there.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM entities"), 2);
  // An inactive entity is still stored and still listed in the answer; only its flag differs.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM entities WHERE id = '" + e2 + "' AND is_active = 0"), 1);
}

// Covers a failure at each of the two fetches, once through each command that creates a profile:
// health refused under test_connection, then entities failing under add_profile. The counts at the
// end cover both attempts.
TEST_F(ConnectionCommands, FailedConnectionsWriteNothing) {
  svc.set_reply("GET", "/health", {401, R"({"error":"no"})"});
  auto refused = call("test_connection", Json{{"url", svc.base_url()}, {"apiKey", "k"}});
  EXPECT_EQ(refused.error, "Connection failed: API key expired — please re-enter");

  svc.set_reply("GET", "/health", {200, health_body("t1", "Acme")});
  svc.set_reply("GET", "/api/v1/entities", {500, "down"});
  auto entities = call("add_profile", Json{{"displayName", "X"}, {"url", svc.base_url()}, {"apiKey", "k"}});
  // rfind with position 0 is a prefix test, so the detail after the prefix may vary.
  EXPECT_EQ(entities.error.rfind("Failed to fetch entities: Quorvik server error", 0), 0u) << entities.error;
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM profiles"), 0);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM credential_store"), 0);
}

// A reply at the size cap is read straight into its record: `[0,0,...]` is refused at its
// first element, and a record that carries megabytes under a key it does not name is read.
TEST_F(ConnectionCommands, RepliesAtTheCap) {
  // Each round adds two characters, and the 3 in the condition keeps room for them and the closing
  // bracket. With a cap of 10 the text grows 2, 4, 6, 8 and closes at 9; with a cap of 9 it also
  // closes at 9. It therefore ends at the cap or one below.
  std::string zeros = "[0";
  while (zeros.size() + 3 <= MAX_SERVICE_REPLY_BYTES) zeros += ",0";
  zeros += "]";
  ASSERT_LE(zeros.size(), MAX_SERVICE_REPLY_BYTES);
  svc.set_reply("GET", "/health", {200, zeros});
  EXPECT_EQ(call("test_connection", Json{{"url", svc.base_url()}, {"apiKey", "k"}}).error,
            "Connection failed: Quorvik server error: error decoding response body");

  const std::string health = R"({"status":"ok","tenant_id":"t1","tenant_name":"Acme","extra":)";
  // The 2 is for the closing "]}", so the whole reply is exactly as long as the cap.
  std::string extra = zeros.substr(0, MAX_SERVICE_REPLY_BYTES - health.size() - 2);
  // The cut can fall right after a comma, which would be invalid JSON before the closing bracket.
  // A space keeps both the length and the syntax.
  if (extra.back() == ',') extra.back() = ' ';
  svc.set_reply("GET", "/health", {200, health + extra + "]}"});
  svc.set_reply("GET", "/api/v1/entities", {200, zeros});
  // The error now names the entities fetch, which shows that the large health reply was accepted
  // and the command moved on.
  EXPECT_EQ(call("test_connection", Json{{"url", svc.base_url()}, {"apiKey", "k"}}).error,
            "Failed to fetch entities: Quorvik server error: error decoding response body");
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM profiles"), 0);
}

TEST_F(ConnectionCommands, StatusBeforeAnyConnection) {
  auto a = call("get_connection_status");
  ASSERT_TRUE(a.ok);
  // connected is true here with no profile at all, so it does not tell whether one exists;
  // active_profile_id does.
  EXPECT_EQ(a.json, R"({"connected":true,"active_profile_id":null,"last_health_check":null,"queued_count":0})");
}

// Takes two tenants through the whole life of a profile. The steps depend on each other: the
// default moves to the second on adding, back to the first on switching, and is then lost when the
// first is disconnected.
TEST_F(ConnectionCommands, TwoProfilesListedSwitchedAndDisconnected) {
  auto [first, entity] = connect("t1", "Acme");
  add_folder(first, entity, files.path().string());
  // The one folder is crossed with the numbers 1 to 3, giving h1 and h2 as pending and h3 as
  // error. The first profile's pending_count must therefore be 2, not 3.
  exec_sql(db,
           "INSERT INTO sync_history (id, folder_config_id, profile_id, entity_id, file_path, file_name, file_hash, "
           "file_size_bytes, file_extension, status, detected_at, created_at) SELECT 'h' || n, f.id, f.profile_id, "
           "f.entity_id, '/x', 'x.pdf', 'hash' || n, 1, 'pdf', CASE n WHEN 3 THEN 'error' ELSE 'pending' END, 't', 't' "
           "FROM folder_configs f, (SELECT 1 AS n UNION SELECT 2 UNION SELECT 3)");

  // A second tenant under a name of the user's choice becomes the default.
  script_tenant("t2", "Books Co", "[]");
  auto added = call("add_profile", Json{{"displayName", "My Books"}, {"url", svc.base_url()}, {"apiKey", "k2"}});
  ASSERT_TRUE(added.ok) << added.error;
  auto summary = added.value();
  const std::string second = summary["id"];
  EXPECT_EQ(query_text(db, "SELECT display_name FROM profiles WHERE id = '" + second + "'"), "My Books");
  EXPECT_EQ(summary["is_default"], true);
  EXPECT_EQ(summary["pending_count"], 0);
  // The summary's time may be later than the stored one but not earlier, so equality is not
  // required.
  EXPECT_GE(summary["last_connected_at"].get<std::string>(),
            *query_text(db, "SELECT last_connected_at FROM profiles WHERE id = '" + second + "'"));

  auto listed = call("list_profiles").value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], second);
  EXPECT_EQ(listed[1]["id"], first);
  EXPECT_EQ(listed[1]["is_default"], false);
  EXPECT_EQ(listed[1]["pending_count"], 2);
  // The first 7 characters are the opening brace and the id key, which pins id as the first field.
  EXPECT_EQ(listed[0].dump().substr(0, 7), R"({"id":")");

  ASSERT_TRUE(call("switch_active_profile", Json{{"profileId", first}}).ok);
  EXPECT_EQ(call("get_connection_status").value()["active_profile_id"], first);

  // An unknown profile leaves the default where it was.
  EXPECT_EQ(call("switch_active_profile", Json{{"profileId", "nope"}}).error, "Profile not found or not active");
  EXPECT_EQ(call("get_connection_status").value()["active_profile_id"], first);

  ASSERT_TRUE(call("disconnect_profile", Json{{"profileId", first}}).ok);
  // The second profile is still connected but is not promoted: after the default is disconnected
  // there is no active profile until one is chosen.
  EXPECT_EQ(call("get_connection_status").value()["active_profile_id"], nullptr);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM folder_configs WHERE is_active = 1"), 0);
  // The remaining key belongs to the second profile. The first one's folder is switched off, and
  // its profile row stays, as the list below shows.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM credential_store"), 1);
  listed = call("list_profiles").value();
  EXPECT_EQ(listed.size(), 2u);
  // A disconnected profile cannot become the default again.
  EXPECT_EQ(call("switch_active_profile", Json{{"profileId", first}}).error, "Profile not found or not active");

  // Disconnecting again (its key already gone) still succeeds; an unknown id does not.
  EXPECT_TRUE(call("disconnect_profile", Json{{"profileId", first}}).ok);
  EXPECT_EQ(call("disconnect_profile", Json{{"profileId", "nope"}}).error, "Profile not found");
  // Neither the repeated disconnect nor the unknown id may touch the other profile's key.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM credential_store"), 1);
}

}  // namespace
}  // namespace quorvik::test
