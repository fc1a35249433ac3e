/*
 * Checks how API keys are stored, read back, replaced and deleted, and how an old plaintext
 * credentials.json is imported into the same table. The tests work on databases in temporary
 * directories, and test::run hands back the outcome of each asynchronous call. Provider tests go
 * through SecureDbAuthProvider and then look at the rows, the captured log and the raw file bytes.
 * Import tests write the JSON file, run migrate_legacy_credentials, and compare the file's
 * presence, the rows and the log. Setup comes before LogCapture where exact log lines matter.
 */
#include "api/auth.h"
#include "support/db_helpers.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

using namespace quorvik;
using quorvik::test::LogCapture;
using quorvik::test::TempDir;

namespace {

constexpr const char* KEY_1 = "qv_live_7f3c9a1e5b2d4f60";
constexpr const char* KEY_2 = "qv_live_second_0c8e1a77";

}  // namespace

TEST(CredentialStore, RoundTripOnEncryptedFileNeverLeaksTheKey) {
  TempDir dir;
  auto db = test::make_test_database(dir.path());
  SecureDbAuthProvider auth(db);
  // Capture starts before the first provider call, so the searches for the keys further down cover
  // the stores, reads and deletes made here.
  LogCapture logs;

  EXPECT_FALSE(test::run(auth.has_credentials("profile-a")));
  ASSERT_TRUE(test::run(auth.store_credentials("profile-a", KEY_1)));
  EXPECT_TRUE(test::run(auth.has_credentials("profile-a")));
  EXPECT_EQ(*test::run(auth.get_auth_header("profile-a")), std::string("Bearer ") + KEY_1);

  // A second store keeps the row and its created_at, with the new key and a new updated_at.
  test::exec_sql(db, "UPDATE credential_store SET created_at = '2020-01-01T00:00:00.000Z', updated_at = created_at");
  ASSERT_TRUE(test::run(auth.store_credentials("profile-a", KEY_2)));
  EXPECT_EQ(test::query_int(db, "SELECT COUNT(*) FROM credential_store"), 1);
  EXPECT_EQ(*test::query_text(db, "SELECT created_at FROM credential_store"), "2020-01-01T00:00:00.000Z");
  // Fixed-width ISO timestamps sort as text in time order. Backdating the row to 2020 makes this
  // strict comparison hold without a pause between the two stores.
  EXPECT_GT(*test::query_text(db, "SELECT updated_at FROM credential_store"), "2020-01-01T00:00:00.000Z");
  EXPECT_EQ(*test::run(auth.get_auth_header("profile-a")), std::string("Bearer ") + KEY_2);

  ASSERT_TRUE(test::run(auth.store_credentials("profile-empty", "")));
  EXPECT_EQ(*test::run(auth.get_auth_header("profile-empty")), "Bearer ");

  ASSERT_TRUE(test::run(auth.delete_credentials("profile-a")));
  auto gone = test::run(auth.get_auth_header("profile-a"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "No credentials found for ref: profile-a");
  EXPECT_FALSE(test::run(auth.has_credentials("profile-a")));
  // Deleting a reference that has no row succeeds and logs the same removal line as a real delete,
  // so callers need not check for the row first.
  ASSERT_TRUE(test::run(auth.delete_credentials("never-stored")));

  EXPECT_TRUE(logs.contains("SecureDbAuthProvider: credentials stored for ref: profile-a"));
  EXPECT_TRUE(logs.contains("SecureDbAuthProvider: credentials removed for ref: never-stored"));
  EXPECT_FALSE(logs.contains(KEY_1));
  EXPECT_FALSE(logs.contains(KEY_2));

  // The keys are in the encrypted file only: neither the database nor its log holds them in clear.
  test::exec_sql(db, "PRAGMA wal_checkpoint(PASSIVE);");
  // A passive checkpoint copies what it can without waiting for readers, so content may sit in the
  // main file, in the WAL or in both. The WAL may also be absent, hence the existence check.
  for (const char* name : {"quorvik.db", "quorvik.db-wal"}) {
    if (!std::filesystem::exists(dir / name)) continue;
    auto bytes = test::read_file(dir / name);
    // The row for profile-a is already deleted, but SQLite can leave old content in free pages or
    // WAL frames, so the raw bytes are still worth searching. The reference is searched for too:
    // its absence shows that more than the key column is unreadable.
    EXPECT_EQ(bytes.find(KEY_2), std::string::npos) << name;
    EXPECT_EQ(bytes.find("profile-a"), std::string::npos) << name;
  }
}

TEST(CredentialStore, DatabaseFailuresGiveTheirMessagesWithoutTheKey) {
  TempDir dir;
  // This database has no credential_store table, so each statement fails inside SQLite and the
  // provider's own prefix for each operation can be checked.
  SecureDbAuthProvider auth(test::bare_database(dir));

  auto get = test::run(auth.get_auth_header("profile-a"));
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().message, "Database error reading credentials: no such table: credential_store");
  auto store = test::run(auth.store_credentials("profile-a", KEY_1));
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message, "Failed to store credentials: no such table: credential_store");
  // Searches the full error text and not just the message, since further detail attached to the
  // error must not carry the key either.
  EXPECT_EQ(store.error().full_text().find(KEY_1), std::string::npos);
  auto del = test::run(auth.delete_credentials("profile-a"));
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message, "Failed to remove credentials: no such table: credential_store");
  // A failed lookup comes out as false, the same as a missing row, so a caller cannot tell the two
  // apart from this answer.
  EXPECT_FALSE(test::run(auth.has_credentials("profile-a")));
}

namespace {

// One row of the import table. The cases fill it by position, and refuse_bad_ref and file_kept are
// neighbouring booleans, so swapping them compiles but tests something else.
struct ImportCase {
  const char* name;
  std::optional<std::string> file;  // nullopt: no file at all
  bool refuse_bad_ref = false;      // a trigger makes the insert of reference "bad" fail
  bool file_kept;
  int64_t rows;                      // rows in credential_store afterwards (one pre-existing: "profile-old")
  std::vector<std::string> lines;    // expected log lines, in order
};

}  // namespace

TEST(LegacyImport, FileStatesTable) {
  const std::string migrated2 = "[info] quorvik_desktop_lib::db: Migrated 2 credential(s) from credentials.json to encrypted DB";
  const std::string removed = "[info] quorvik_desktop_lib::db: Removed legacy plaintext credentials.json";
  // A file that does not parse as string pairs is kept whole: in "a number value" the valid
  // profile-x is not imported either, so rows stays 1. A reference that already has a row counts
  // as migrated: profile-old and profile-y log "Migrated 2", yet only profile-y adds a row, giving
  // 2. With "bad" refused, the old row plus profile-y also gives 2, and the file stays for a
  // retry.
  const std::vector<ImportCase> cases = {
      {"missing file", std::nullopt, false, false, 1, {}},
      {"not JSON", std::string("{\"profile-x\": "), false, true, 1, {}},
      {"an array", std::string("[\"profile-x\", \"k\"]"), false, true, 1, {}},
      {"a number value", std::string(R"({"profile-x": "k", "profile-y": 5})"), false, true, 1, {}},
      {"not UTF-8", std::string("{\"profile-x\": \"\xff\"}"), false, true, 1, {}},
      {"empty object", std::string("{}"), false, false, 1, {}},
      {"two pairs", std::string(R"({"profile-x": "key-x-123", "profile-y": "key-y-456"})"), false, false, 3,
       {migrated2, removed}},
      {"a stored reference keeps its key",
       std::string(R"({"profile-old": "key-new-999", "profile-y": "key-y-456"})"), false, false, 2,
       {migrated2, removed}},
      {"one pair failing keeps the file", std::string(R"({"bad": "key-bad-000", "profile-y": "key-y-456"})"), true,
       true, 2,
       {"[info] quorvik_desktop_lib::db: Migrated 1 credential(s) from credentials.json to encrypted DB",
        "[warning] quorvik_desktop_lib::db: Kept legacy credentials.json: 1 of 2 credential(s) could not be "
        "stored; retrying at next start"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = test::make_test_database(dir.path());
    // The row that exists beforehand shows that the import adds to the table and does not
    // overwrite a stored key.
    test::exec_sql(db, "INSERT INTO credential_store (vault_key_ref, api_key) VALUES ('profile-old', 'key-old-111')");
    if (c.refuse_bad_ref)
      test::exec_sql(db,
                     "CREATE TRIGGER refuse_bad BEFORE INSERT ON credential_store WHEN NEW.vault_key_ref = 'bad' "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    const auto file = dir / "credentials.json";
    if (c.file) dir.write("credentials.json", *c.file);

    LogCapture logs;
    test::run(migrate_legacy_credentials(db, dir.path()));

    EXPECT_EQ(std::filesystem::exists(file), c.file_kept);
    EXPECT_EQ(test::query_int(db, "SELECT COUNT(*) FROM credential_store"), c.rows);
    EXPECT_EQ(*test::query_text(db, "SELECT api_key FROM credential_store WHERE vault_key_ref = 'profile-old'"),
              "key-old-111");
    std::vector<std::string> ours;
    // Other components may log during the import. Keeping only this prefix lets the comparison
    // below pin the number, text and order of the import's own lines.
    for (auto& l : logs.lines())
      if (l.find("quorvik_desktop_lib::db:") != std::string::npos) ours.push_back(l);
    EXPECT_EQ(ours, c.lines);
    // Searches the whole capture, not the filtered lines, so a key logged by another component
    // would fail the case too.
    for (const char* key : {"key-x-123", "key-y-456", "key-new-999", "key-bad-000"})
      EXPECT_FALSE(logs.contains(key));
  }
}

// The first run stores profile-y and keeps the file because "bad" is refused. The second run meets
// profile-y again and must count it as done, otherwise the file would stay for good.
TEST(LegacyImport, KeptFileIsImportedOnTheNextStart) {
  TempDir dir;
  auto db = test::make_test_database(dir.path());
  test::exec_sql(db,
                 "CREATE TRIGGER refuse_bad BEFORE INSERT ON credential_store WHEN NEW.vault_key_ref = 'bad' "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  dir.write("credentials.json", R"({"bad": "key-bad", "profile-y": "key-y"})");
  test::run(migrate_legacy_credentials(db, dir.path()));
  ASSERT_TRUE(std::filesystem::exists(dir / "credentials.json"));

  test::exec_sql(db, "DROP TRIGGER refuse_bad");
  test::run(migrate_legacy_credentials(db, dir.path()));
  EXPECT_FALSE(std::filesystem::exists(dir / "credentials.json"));
  EXPECT_EQ(*test::query_text(db, "SELECT api_key FROM credential_store WHERE vault_key_ref = 'bad'"), "key-bad");
  EXPECT_EQ(*test::query_text(db, "SELECT api_key FROM credential_store WHERE vault_key_ref = 'profile-y'"), "key-y");
}
