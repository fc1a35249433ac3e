/*
 * Exercises the encrypted SQLite layer on real files in temporary folders, from the key up to
 * shared commits. A key is derived from a host name and a user name, opens the file, and the
 * schema is then created or migrated on the connection that the database hands out under its lock.
 * Tests that open a file twice must derive the same key both times, or the second open fails. The
 * later tests cover statements, which are kept and reused by their text, and writes queued behind
 * the lock, which can share one commit; a separate reader connection tells there what has really
 * been committed.
 */
#include "db/database.h"
#include "db/host_name.h"
#include "db/schema.h"
#include "support/db_helpers.h"
#include "support/test_support.h"
#include "util/encoding.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace quorvik;
using quorvik::test::TempDir;

namespace {

// Fixed names keep the key independent of the machine, so a file made by one helper opens in
// another.
std::string key() { return derive_db_key_from("test-host", "test-user"); }

// Gives the first column of the first row. The query must yield a row with an integer there, since
// the reader does not convert other types.
int64_t count(Connection& c, const std::string& sql) {
  auto st = c.prepare(sql);
  EXPECT_TRUE(st) << (st ? "" : st.error().full_text());
  EXPECT_TRUE(*st->step());
  return *st->int64(0);
}

// An old file as the earlier scripts made it: version `v` (1..3), pallix column names.
void make_old_file(const std::filesystem::path& path, int v) {
  // Builds the old script by editing the text of the current base script: columns get their former
  // names, then whatever came after version `v` is cut out.
  auto db = open_database(path, key());
  ASSERT_TRUE(db);
  auto c = db.value()->try_lock();
  std::string sql(SCHEMA_V1_SQL);
  auto replace_all = [&](std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text, so a replacement is never itself searched
    // again.
    for (size_t p = 0; (p = sql.find(from, p)) != std::string::npos; p += to.size()) sql.replace(p, from.size(), to);
  };
  replace_all("quorvik_url", "pallix_url");
  replace_all("quorvik_entity_id", "pallix_entity_id");
  replace_all("quorvik_entry_id", "pallix_entry_id");
  replace_all("quorvik_entry_type", "pallix_entry_type");
  // Erases from the first `from` up to and including the next `to`. The assertion makes a changed
  // base script show up here instead of leaving the old file silently too new.
  auto cut = [&](std::string_view from, std::string_view to) {
    auto a = sql.find(from), b = sql.find(to, a);
    ASSERT_NE(a, std::string::npos);
    sql.erase(a, b + to.size() - a);
  };
  // The credential table belongs to files from version 2 on, and the unique index on settings to
  // files from version 3 on.
  if (v < 2) cut("CREATE TABLE credential_store", ");");
  if (v < 3) cut("CREATE UNIQUE INDEX idx_settings_unique_key", ";");
  // Removes the records of the later versions, so the highest one left is `v`. For v = 2 the
  // records 4 and 3 go, and init_schema will start with migration 3.
  for (int drop = 4; drop > v; --drop) cut(fmt::format("INSERT INTO schema_version (version, description) VALUES ({},", drop), ";");
  ASSERT_TRUE((*c)->execute_batch(sql));
  // One profile and one entity under the old column names; the migration test looks for their
  // values under the new names.
  ASSERT_TRUE((*c)->execute_batch(
      "INSERT INTO profiles (id, display_name, pallix_url, vault_key_ref) VALUES ('p1', 'Acme', 'https://x', 'profile-1');"
      "INSERT INTO entities (id, profile_id, pallix_entity_id, entity_name) VALUES ('e1', 'p1', 'E-1', 'Acme Ltd');"));
}

}  // namespace

TEST(DatabaseKey, GoldenValueAndInputsMatter) {
  // Pinned: changing a fixed text would lock every user out of their data.
  EXPECT_EQ(derive_db_key_from("LAPTOP-01", "asha"), "b37e29daa3d3be3cb9cc258fc0b33a888e21a3f2fb4fe9150e6c223c9861a5e8");
  // Host name and user name each change the key, and so does the case of a letter.
  EXPECT_NE(derive_db_key_from("LAPTOP-01", "asha"), derive_db_key_from("LAPTOP-02", "asha"));
  EXPECT_NE(derive_db_key_from("LAPTOP-01", "asha"), derive_db_key_from("LAPTOP-01", "Asha"));
  auto k = derive_db_key_from("h", "u");
  EXPECT_EQ(k.size(), 64u);
  EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// USERNAME is preferred to USER, and a fixed name stands in when neither is set. A value that is
// not valid UTF-8, such as the one with the byte FF, is passed over like a missing one.
TEST(DatabaseKey, UserNameSources) {
  struct Case { const char* username; const char* user; const char* want; };
  const Case cases[] = {{"win", "posix", "win"}, {nullptr, "posix", "posix"}, {nullptr, nullptr, "unknown-user"},
                        {"bad\xFF", "posix", "posix"}};
  const char* saved_un = std::getenv("USERNAME");
  const char* saved_u = std::getenv("USER");
  // Copies the values, because setenv and unsetenv may invalidate what getenv returned. Afterwards
  // the pointers serve only to tell whether a variable was set.
  std::string keep_un = saved_un ? saved_un : "", keep_u = saved_u ? saved_u : "";
  for (auto& c : cases) {
    c.username ? setenv("USERNAME", c.username, 1) : unsetenv("USERNAME");
    c.user ? setenv("USER", c.user, 1) : unsetenv("USER");
    EXPECT_EQ(current_user_name(), c.want);
  }
  // The environment belongs to the whole process, so it is put back for the tests that follow; a
  // variable that was not set is removed again.
  saved_un ? setenv("USERNAME", keep_un.c_str(), 1) : unsetenv("USERNAME");
  saved_u ? setenv("USER", keep_u.c_str(), 1) : unsetenv("USER");
  EXPECT_FALSE(current_host_name().empty());
}

TEST(DatabaseKey, PragmaIsThePassphraseForm) {
  std::string k = derive_db_key_from("h", "u");
  std::string p = key_pragma(k);
  // The 64 characters of the key become 128 hex digits, and x with its two single quotes adds 3,
  // which makes 131. SQLCipher takes 64 digits in this form as a raw key; with 128 it runs the
  // text through its own key derivation.
  ASSERT_EQ(p.size(), std::string("PRAGMA key = \"\";").size() + 131);
  EXPECT_EQ(p.substr(0, 16), "PRAGMA key = \"x'");
  EXPECT_EQ(p.substr(p.size() - 3), "'\";");
  EXPECT_EQ(p.find(k), std::string::npos);  // never the key text itself
  EXPECT_EQ(key_pragma(std::string(64, 'a')).substr(16, 4), "6161");
  EXPECT_EQ(key_pragma(std::string(64, '0')).substr(16, 4), "3030");
}

TEST(VaultPassword, StableThirtyTwoBytes) {
  auto a = hash_vault_password("secret");
  EXPECT_EQ(a, hash_vault_password("secret"));
  EXPECT_NE(a, hash_vault_password("secret2"));
  auto empty = hash_vault_password("");
  EXPECT_EQ(empty.size(), 32u);
  // Rebuilds the hash by hand: the digest of the domain text goes in as 32 raw bytes, not as hex,
  // and the tag comes last. The pointer into the temporary digest stays valid because the
  // temporary lives to the end of the full expression, and the string has copied the bytes by
  // then.
  EXPECT_EQ(hex_lower(empty), hex_lower(sha256(std::string(reinterpret_cast<const char*>(sha256(key_texts::VAULT_DOMAIN).data()), 32) +
                                               std::string(key_texts::TAG))));
}

// Looks at the file from outside as well as through the connection: its first bytes, its mode, and
// what happens with another key.
TEST(Database, FileIsEncryptedPrivateAndWrongKeyFails) {
  TempDir dir;
  auto path = dir / "quorvik.db";
  {
    // The block ends the connection before the raw bytes are read. Closing the last connection of
    // a database in WAL mode moves the log into the main file, so there are pages to look at.
    auto db = open_database(path, key());
    ASSERT_TRUE(db) << db.error().full_text();
    auto c = db.value()->try_lock();
    ASSERT_TRUE(init_schema(**c));
    auto st = (*c)->prepare("PRAGMA cipher_version");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(st->text(0)->substr(0, 2), "4.");
    auto jm = (*c)->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(*jm->step());
    EXPECT_EQ(*jm->text(0), "wal");
    auto fk = (*c)->prepare("PRAGMA foreign_keys");
    ASSERT_TRUE(*fk->step());
    EXPECT_EQ(*fk->int64(0), 1);
  }
  auto head = test::read_file(path).substr(0, 16);
  // The length of 16 is given explicitly because the header of a plain SQLite file ends in a NUL,
  // which would otherwise be dropped from the expected text.
  EXPECT_NE(head, std::string("SQLite format 3\0", 16));
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Reopened, the file has pages: a reader is keyed with the page key the main
  // connection derived (a new file's readers in the other tests get the passphrase).
  {
    auto db = open_database(path, key());
    ASSERT_TRUE(db) << db.error().full_text();
    auto reader = (*db)->open_reader();
    ASSERT_TRUE(reader) << reader.error().full_text();
    EXPECT_EQ(count(**reader, "SELECT COUNT(*) FROM schema_version"),
              count(**(*db)->try_lock(), "SELECT COUNT(*) FROM schema_version"));
  }

  // Setting a key does not check it. A wrong one shows up at the first access to the file, which
  // here is the switch to WAL mode, hence the message.
  auto wrong = open_database(path, derive_db_key_from("other-host", "test-user"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "Failed to set WAL journal mode");
}

TEST(Database, MissingFolderFailsToOpen) {
  TempDir dir;
  // The file would be created, but its parent folder is not.
  auto r = open_database(dir / "nope" / "quorvik.db", key());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, fmt::format("Failed to open database at {}", (dir / "nope" / "quorvik.db").string()));
}

// A computer renamed (DHCP, hostnamectl) after its database was made: the key keeps the
// host name the database was created under, noted beside it.
TEST(Database, HostNameChangeKeepsTheDatabaseOpen) {
  auto write_row = [](const DatabasePtr& db) {
    auto c = db->try_lock();
    ASSERT_TRUE((*c)->execute_batch("CREATE TABLE IF NOT EXISTS t (v TEXT); INSERT INTO t VALUES ('kept');"));
  };
  // Answers false when the table cannot be read, so it also serves as a check that the key fits.
  auto has_row = [](const DatabasePtr& db) {
    auto c = db->try_lock();
    auto st = (*c)->prepare("SELECT v FROM t");
    return st && *st->step() && *st->text(0) == "kept";
  };
  // Gives 0 for a file that does not exist, which differs from the expected 0600.
  auto mode_of = [](const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
  };

  struct Case {
    const char* name;
    std::optional<std::string> made_under;  // an existing database without a note, keyed with this name
    HostNames first;                        // the names at the first start with this program
    std::string noted;                      // what the note then says
  };
  // A new database takes the first of the two names, the static one. The existing one was keyed
  // with desk-dhcp-12, so the static name does not open it, the second one does, and that is the
  // name noted.
  const std::vector<Case> cases = {
      {"new database", std::nullopt, {"desk-static", "desk-dhcp-12"}, "desk-static"},
      {"existing database, no note", std::string("desk-dhcp-12"), {"desk-static", "desk-dhcp-12"}, "desk-dhcp-12"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir / "quorvik.db";
    // Makes the database with the key alone, so that no note lies beside it. The block closes it
    // before the next open.
    if (c.made_under) {
      auto old = open_database(path, derive_db_key_from(*c.made_under, "asha"));
      ASSERT_TRUE(old) << c.name;
      write_row(*old);
    }
    {
      auto db = open_database_for_host(path, c.first, "asha");
      ASSERT_TRUE(db) << c.name << ": " << db.error().full_text();
      // An existing database already has its row, and it must be that row which is found below;
      // writing another here would hide a database that had been replaced by an empty one.
      if (!c.made_under) write_row(*db);
      EXPECT_TRUE(has_row(*db)) << c.name;
    }
    EXPECT_EQ(test::read_file(host_note_path(path)), c.noted + "\n") << c.name;
    EXPECT_EQ(mode_of(host_note_path(path)), 0600u) << c.name;
    // The key is still the derivation from the noted name.
    EXPECT_TRUE(open_database(path, derive_db_key_from(c.noted, "asha"))) << c.name;

    // Renamed, both names: the database opens with the noted name.
    auto renamed = open_database_for_host(path, HostNames{"new-static", "new-dhcp"}, "asha");
    ASSERT_TRUE(renamed) << c.name << ": " << renamed.error().full_text();
    EXPECT_TRUE(has_row(*renamed)) << c.name;
    EXPECT_EQ(test::read_file(host_note_path(path)), c.noted + "\n") << c.name;
    // The user name still counts.
    EXPECT_FALSE(open_database_for_host(path, HostNames{"new-static", "new-dhcp"}, "ravi")) << c.name;
  }
}

// Without a note there is nothing to tell the old name, so the current names are what can be
// tried, and neither gives the key.
TEST(Database, ExistingDatabaseWhoseHostNameChangedBeforeItWasNotedStillFails) {
  TempDir dir;
  const auto path = dir / "quorvik.db";
  {
    auto old = open_database(path, derive_db_key_from("before", "asha"));
    ASSERT_TRUE(old);
    auto c = old.value()->try_lock();
    ASSERT_TRUE((*c)->execute_batch("CREATE TABLE t (v TEXT);"));
  }
  auto db = open_database_for_host(path, HostNames{"after", "after"}, "asha");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message, "Failed to set WAL journal mode");
  EXPECT_FALSE(std::filesystem::exists(host_note_path(path))) << "no note for a key that did not open it";

  // A missing folder keeps its own message, so it is not mistaken for a key that does not fit.
  auto missing = open_database_for_host(dir / "nope" / "quorvik.db", HostNames{"a", "a"}, "asha");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, fmt::format("Failed to open database at {}", (dir / "nope" / "quorvik.db").string()));
}

TEST(DatabaseKey, StaticHostNameFromTheHostnameFile) {
  struct Case {
    const char* content;  // nullptr: no file
    std::optional<std::string> expected;
  };
  // The name is the first line that is neither blank nor a comment, with the space around it
  // trimmed; a missing final line feed does no harm. A file without such a line gives no name,
  // just like a missing file.
  const std::vector<Case> cases = {{"desk-01\n", "desk-01"},
                                   {"# set by the installer\n\n  desk-02 \t\n", "desk-02"},
                                   {"desk-03", "desk-03"},
                                   {"\n# only a comment\n", std::nullopt},
                                   {"", std::nullopt},
                                   {nullptr, std::nullopt}};
  for (const auto& c : cases) {
    TempDir dir;
    if (c.content) dir.write("hostname", c.content);
    EXPECT_EQ(read_static_host_name(dir / "hostname"), c.expected) << (c.content ? c.content : "(no file)");
  }
  EXPECT_FALSE(static_host_name().empty());
}

// A new file is brought to version 7 without a migration being logged, and a second init_schema
// adds neither version records nor settings.
TEST(Schema, NewFileIsVersionFourWithDefaults) {
  TempDir dir;
  test::LogCapture logs;
  auto db = test::make_test_database(dir.path());
  auto c = db->try_lock();
  EXPECT_EQ(count(**c, "SELECT MAX(version) FROM schema_version"), 7);
  EXPECT_EQ(count(**c, "SELECT COUNT(*) FROM pragma_table_info('folder_configs') WHERE name = 'removed_at'"), 1);
  EXPECT_EQ(count(**c, "SELECT COUNT(*) FROM pragma_table_info('sync_history') WHERE name IN ('delivered_at', "
                       "'file_modified_ns', 'archive_path', 'archive_size_bytes', 'archive_modified_ns', "
                       "'archive_entry_name')"),
            6);
  EXPECT_EQ(count(**c, "SELECT COUNT(*) FROM failed_archives"), 0);
  EXPECT_EQ(count(**c, "SELECT COUNT(*) FROM settings WHERE profile_id IS NULL"), 8);
  auto st = (*c)->prepare("SELECT setting_value FROM settings WHERE setting_key = 'auto_update_check'");
  ASSERT_TRUE(*st->step());
  // The quotes are part of the stored value, since settings are kept as JSON text.
  EXPECT_EQ(*st->text(0), "\"daily\"");
  EXPECT_TRUE(logs.contains("Initializing database schema v1.0"));
  EXPECT_TRUE(logs.contains("Inserted 8 default settings"));
  EXPECT_FALSE(logs.contains("Applying migration"));

  // A second start changes nothing.
  test::LogCapture again;
  ASSERT_TRUE(init_schema(**c));
  EXPECT_TRUE(again.contains("Database schema version: 7"));
  // There is one record for each version, so a repeated start must not add an eighth.
  EXPECT_EQ(count(**c, "SELECT COUNT(*) FROM schema_version"), 7);
  EXPECT_EQ(count(**c, "SELECT COUNT(*) FROM settings"), 8);
}

// Inserts a history row with little more than its required columns and checks what the schema
// itself fills in, refuses and deletes.
TEST(Schema, HistoryRowDefaults) {
  TempDir dir;
  auto db = test::make_test_database(dir.path());
  auto c = db->try_lock();
  ASSERT_TRUE((*c)->execute_batch(
      "INSERT INTO profiles (id, display_name, quorvik_url, vault_key_ref) VALUES ('p', 'n', 'u', 'r');"
      "INSERT INTO entities (id, profile_id, quorvik_entity_id, entity_name) VALUES ('e', 'p', 'q', 'n');"
      "INSERT INTO folder_configs (id, profile_id, entity_id, folder_path, display_name) VALUES ('f', 'p', 'e', '/x', 'x');"
      "INSERT INTO sync_history (folder_config_id, profile_id, entity_id, file_path, file_name, file_hash, file_size_bytes, file_extension)"
      " VALUES ('f', 'p', 'e', '/x/a.pdf', 'a.pdf', 'h', 1, 'pdf');"));
  // Adding the five flags checks them in one go: a flag that was set would make the sum 1 or more,
  // and a NULL among them would make it NULL, which the integer reader refuses.
  auto st = (*c)->prepare(
      "SELECT status, is_new_vendor + is_amount_anomaly + is_gst_mismatch + is_duplicate_warning + is_period_locked, currency, detected_at FROM sync_history");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->text(0), "pending");
  EXPECT_EQ(*st->int64(1), 0);
  EXPECT_EQ(*st->text(2), "INR");
  EXPECT_EQ(st->text(3)->size(), 24u);  // 2026-04-01T09:30:15.123Z
  // A second default profile and a second global key are refused.
  EXPECT_FALSE((*c)->execute_batch(
      "INSERT INTO profiles (display_name, quorvik_url, vault_key_ref, is_default) VALUES ('a', 'u', 'r1', 1);"
      "INSERT INTO profiles (display_name, quorvik_url, vault_key_ref, is_default) VALUES ('b', 'u', 'r2', 1);"));
  // One insert is enough to clash, because the defaults already hold a global row for this key.
  EXPECT_FALSE((*c)->execute_batch("INSERT INTO settings (setting_key, setting_value) VALUES ('theme', '1');"));
  // Cascade: deleting the profile removes everything that names it.
  ASSERT_TRUE((*c)->execute_batch("DELETE FROM profiles WHERE id = 'p';"));
  // These deletes depend on foreign keys being switched on for the connection; SQLite leaves them
  // off unless told otherwise.
  EXPECT_EQ(count(**c, "SELECT COUNT(*) FROM sync_history"), 0);
  EXPECT_EQ(count(**c, "SELECT COUNT(*) FROM folder_configs"), 0);
}

// The parameter is the version of the old file to start from.
class SchemaMigration : public ::testing::TestWithParam<int> {};

TEST_P(SchemaMigration, OldFileMigratesToFourKeepingRows) {
  TempDir dir;
  auto path = dir / "quorvik.db";
  make_old_file(path, GetParam());
  auto db = open_database(path, key());
  ASSERT_TRUE(db);
  auto c = db.value()->try_lock();
  // Captures from here on, so the messages checked below come from init_schema on the old file.
  test::LogCapture logs;
  ASSERT_TRUE(init_schema(**c));
  EXPECT_EQ(count(**c, "SELECT MAX(version) FROM schema_version"), 7);
  EXPECT_EQ(count(**c, "SELECT COUNT(*) FROM profiles WHERE quorvik_url = 'https://x'"), 1);
  // A row from before keeps its one "sent" mark; the new columns start empty.
  EXPECT_EQ(count(**c, "SELECT COUNT(*) FROM sync_history WHERE delivered_at IS NOT NULL OR file_modified_ns IS NOT "
                       "NULL OR archive_path IS NOT NULL OR archive_entry_name IS NOT NULL"),
            0);
  // The old file has no folders, so 0 is certain; what counts is that the query compiles, which it
  // does only if the migration added the column.
  EXPECT_EQ(count(**c, "SELECT COUNT(*) FROM folder_configs WHERE removed_at IS NULL"), 0);
  EXPECT_EQ(count(**c, "SELECT COUNT(*) FROM failed_archives"), 0);
  EXPECT_EQ(count(**c, "SELECT COUNT(*) FROM entities WHERE quorvik_entity_id = 'E-1'"), 1);
  EXPECT_EQ(count(**c, "SELECT COUNT(*) FROM credential_store"), 0);
  // A migration is logged only if it lies above the starting version: from version 2, the messages
  // for 3, 4 and 5 appear and the one for 2 does not.
  for (int v = 2; v <= 5; ++v)
    EXPECT_EQ(logs.contains(fmt::format("Applying migration v{}", v)), v > GetParam()) << v;
  auto rec = (*c)->prepare("SELECT applied_at, description FROM schema_version WHERE version = 4");
  ASSERT_TRUE(*rec->step());
  EXPECT_EQ(rec->text(0)->size(), 19u);  // YYYY-MM-DD HH:MM:SS
  EXPECT_EQ(*rec->text(1), "rename_pallix_to_quorvik");
}

INSTANTIATE_TEST_SUITE_P(Versions, SchemaMigration, ::testing::Values(1, 2, 3));

TEST(Schema, FailedMigrationLeavesFileAsItWas) {
  TempDir dir;
  auto path = dir / "quorvik.db";
  make_old_file(path, 3);
  auto db = open_database(path, key());
  auto c = db.value()->try_lock();
  // Break migration 4 half-way: its third rename has no column to rename.
  ASSERT_TRUE((*c)->execute_batch("ALTER TABLE sync_history RENAME COLUMN pallix_entry_id TO other_name;"));
  // The first two renames go through before the third fails, so the file would be left half
  // renamed if the migration did not run as one transaction.
  auto r = init_schema(**c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to apply migration v4: rename_pallix_to_quorvik");
  // The version record and the old column name are both as before, so a later start can try the
  // same migration again.
  EXPECT_EQ(count(**c, "SELECT MAX(version) FROM schema_version"), 3);
  EXPECT_EQ(count(**c, "SELECT COUNT(*) FROM pragma_table_info('profiles') WHERE name = 'pallix_url'"), 1);
}

// The readers go by how SQLite stored the value and do not use its conversions. An integer may be
// read as a real, 5 giving 5.0, but 2.5 is refused as an integer and as a flag. NULL is an error
// for text and an empty value for opt_text, which still refuses a number.
TEST(Statement, StrictReadersByStorageClass) {
  TempDir dir;
  auto db = test::make_test_database(dir.path());
  auto c = db->try_lock();
  auto st = (*c)->prepare("SELECT 'text', NULL, 5, 2.5, x'00', 'abc'");
  ASSERT_TRUE(*st->step());
  EXPECT_TRUE(st->text(0));
  EXPECT_FALSE(st->text(1));
  EXPECT_EQ(*st->opt_text(1), std::nullopt);
  EXPECT_FALSE(st->opt_text(2));
  EXPECT_EQ(*st->int64(2), 5);
  EXPECT_FALSE(st->int64(3));
  EXPECT_EQ(*st->real(2), 5.0);
  EXPECT_EQ(*st->real(3), 2.5);
  EXPECT_FALSE(st->real(5));
  EXPECT_FALSE(st->text(4));
  EXPECT_FALSE(st->flag(3));
  EXPECT_EQ(*st->flag(2), true);
  // The cast makes a text value of the single byte FF, which is not valid UTF-8, and the text
  // reader refuses it.
  auto bad = (*c)->prepare("SELECT CAST(x'ff' AS TEXT)");
  ASSERT_TRUE(*bad->step());
  EXPECT_FALSE(bad->text(0));
}

// Prepared statements are kept by their text and handed out again. The test checks that no
// position, binding or column list carries over from one use to the next.
TEST(Statement, AKeptStatementStartsAfreshAndTwoLiveUsesOfOneTextAreApart) {
  TempDir dir;
  auto db = test::make_test_database(dir.path());
  auto c = db->try_lock();
  ASSERT_TRUE((*c)->execute_batch("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3);"));
  const std::string sql = "SELECT v FROM t WHERE v >= ?1 ORDER BY v";
  {
    auto first = (*c)->prepare(sql);
    first->bind(1, 2);
    ASSERT_TRUE(*first->step());
    EXPECT_EQ(*first->int64(0), 2);
    // Prepared again while the first is live: its own cursor.
    auto second = (*c)->prepare(sql);
    second->bind(1, 1);
    ASSERT_TRUE(*second->step());
    EXPECT_EQ(*second->int64(0), 1);
    // The first cursor moves on from 2 to 3, although the second one has been bound and stepped in
    // between.
    ASSERT_TRUE(*first->step());
    EXPECT_EQ(*first->int64(0), 3);
  }  // both go back in the middle of their rows
  // Taken again: at its first row, the former binding gone (NULL matches nothing), and no
  // read left open that would keep a write out.
  auto again = (*c)->prepare(sql);
  EXPECT_FALSE(*again->step());
  ASSERT_TRUE((*c)->execute_batch("BEGIN IMMEDIATE; INSERT INTO t VALUES (4); COMMIT;"));
  // SQLite refuses to bind to a statement that has been stepped and not yet reset, so the reset
  // has to come first.
  again->reset();
  again->bind(1, 4);
  ASSERT_TRUE(*again->step());
  EXPECT_EQ(*again->int64(0), 4);
  // A schema change under a kept statement: it is compiled again, not stale.
  { auto kept = (*c)->prepare("SELECT * FROM t"); }
  ASSERT_TRUE((*c)->execute_batch("ALTER TABLE t ADD COLUMN w TEXT DEFAULT 'x';"));
  auto wide = (*c)->prepare("SELECT * FROM t");
  ASSERT_TRUE(*wide->step());
  // The new column is filled for the old rows too, so column 1 exists if the statement was
  // compiled anew.
  EXPECT_EQ(*wide->text(1), "x");
}

namespace {
// A table `t` and a reader connection of its own, which sees only what is committed.
struct SharedCommitFixture {
  // Members are destroyed in reverse order, so the reader and the database close before the folder
  // is deleted.
  TempDir dir;
  DatabasePtr db = test::make_test_database(dir.path());
  std::unique_ptr<Connection> reader;
  // The writers resume as tasks on the runtime and share the one reader connection, so its use is
  // serialised.
  std::mutex reader_m;
  int commits = 0;

  SharedCommitFixture() {
    auto c = db->try_lock();
    EXPECT_TRUE((*c)->execute_batch("CREATE TABLE t (v INTEGER);"));
    // Counts commits on the writing connection; returning 0 lets each go ahead. The hook is set
    // after the table is made, so that commit is not counted. It keeps the address of `commits`,
    // so the fixture must stay where it is.
    sqlite3_commit_hook((*c)->raw(), [](void* p) { return ++*static_cast<int*>(p), 0; }, &commits);
    auto r = db->open_reader();
    EXPECT_TRUE(r);
    reader = std::move(*r);
  }
  int64_t committed_rows(int v) {
    std::lock_guard l(reader_m);
    return count(*reader, "SELECT COUNT(*) FROM t WHERE v = " + std::to_string(v));
  }
  // A write of row `v`; `fail` makes it fail after its statement ran.
  Task<Result<int64_t>> insert(int v, bool fail = false) {
    // Kept as a local of the coroutine, so it lives in the coroutine's frame until the awaited
    // write has finished.
    auto step = [v, fail](Connection& c) -> Result<int64_t> {
      auto st = c.prepare("INSERT INTO t VALUES (?1)");
      if (!st) return st.error();
      st->bind(1, v);
      auto r = st->execute();
      // The insert has already run at this point, so its row is there to be undone.
      if (fail) return Error("refused");
      return r;
    };
    co_return co_await db->write(step);
  }
};

// Starts `n` writers while the lock is held elsewhere, so they queue behind one another;
// each records whether its row was committed when it resumed.
std::vector<std::optional<bool>> queued_writers(SharedCommitFixture& f, int n, int failing = -1) {
  auto& rt = test::test_runtime();
  // For each writer, empty means that its write failed, true that its row was committed when it
  // resumed, and false that it resumed too early. The size is fixed up front because the tasks
  // hold pointers to the elements.
  std::vector<std::optional<bool>> outcome(static_cast<size_t>(n));
  std::atomic<int> done{0};
  {
    auto held = f.db->try_lock();
    for (int i = 0; i < n; ++i) {
      // The lambda captures nothing and takes what it needs as parameters. The lambda object is
      // gone once this statement ends, while parameters are copied into the coroutine's frame;
      // captures would dangle when the task resumes.
      rt.spawn([](SharedCommitFixture* f, int i, bool fail, std::optional<bool>* out,
                  std::atomic<int>* done) -> Task<void> {
        auto r = co_await f->insert(i, fail);
        *out = r ? std::optional<bool>(f->committed_rows(i) == 1) : std::optional<bool>();
        // Raised last, after the outcome is stored, so that the waiting thread reads outcomes only
        // once they are complete. The wait also keeps the locals alive that the tasks point to.
        ++*done;
      }(&f, i, i == failing, &outcome[static_cast<size_t>(i)], &done));
    }
    while (f.db->waiting_for_lock() < static_cast<size_t>(n)) std::this_thread::yield();
  }
  while (done.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return outcome;
}
}  // namespace

// Ten writers wait on the lock and a single commit covers them, yet each one must find its own row
// committed at the moment it resumes.
TEST(SharedCommit, QueuedWritesShareOneCommitAndEachResumesOnlyOnceDurable) {
  SharedCommitFixture f;
  auto outcome = queued_writers(f, 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(outcome[static_cast<size_t>(i)], std::optional<bool>(true)) << i;
  EXPECT_EQ(f.commits, 1);
  // A lone write commits at once.
  EXPECT_TRUE(test::run(f.insert(99)));
  EXPECT_EQ(f.committed_rows(99), 1);
  EXPECT_EQ(f.commits, 2);
}

TEST(SharedCommit, AFailedWriteIsUndoneAloneAndAFailedCommitFailsEveryWrite) {
  SharedCommitFixture f;
  // The writer in the middle fails, so the test shows that the work before it and after it in the
  // same commit survives.
  auto outcome = queued_writers(f, 3, /*failing=*/1);
  EXPECT_EQ(outcome[0], std::optional<bool>(true));
  EXPECT_EQ(outcome[1], std::nullopt);
  EXPECT_EQ(outcome[2], std::optional<bool>(true));
  EXPECT_EQ(f.committed_rows(1), 0);

  // A commit the engine refuses: no writer of it is told its write stands.
  {
    auto c = f.db->try_lock();
    // A commit hook that returns non-zero makes SQLite roll the transaction back instead of
    // committing.
    sqlite3_commit_hook((*c)->raw(), [](void*) { return 1; }, nullptr);
  }
  auto refused = queued_writers(f, 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(refused[static_cast<size_t>(i)], std::nullopt) << i;
  auto c = f.db->try_lock();
  sqlite3_commit_hook((*c)->raw(), nullptr, nullptr);
  // Rows 0 and 2 exist from the first round, so 3 is the value to look for. The count runs on the
  // writing connection, which would also see a row left in an open transaction.
  EXPECT_EQ(count(**c, "SELECT COUNT(*) FROM t WHERE v = 3"), 0);
}

// Code that takes the lock directly may start a transaction of its own. SQLite refuses BEGIN
// inside an open transaction, so the shared commit has to be finished before the lock is passed
// on.
TEST(SharedCommit, TheLockAloneFindsNoSharedCommitOpen) {
  SharedCommitFixture f;
  auto& rt = test::test_runtime();
  std::atomic<bool> written{false};
  // Starts as an error, so a task that never ran cannot pass for a success.
  Result<void> own = Error("not run");
  {
    auto held = f.db->try_lock();
    rt.spawn([](SharedCommitFixture* f, std::atomic<bool>* written) -> Task<void> {
      (void)co_await f->insert(7);
      *written = true;
    }(&f, &written));
    while (f.db->waiting_for_lock() < 1) std::this_thread::yield();
    // Queued behind the writer, so the writer leaves its commit open for it.
    rt.spawn([](DatabasePtr db, Result<void>* own) -> Task<void> {
      auto lock = co_await db->lock();
      *own = lock->execute_batch("BEGIN IMMEDIATE; INSERT INTO t VALUES (8); COMMIT;");
    }(f.db, &own));
    while (f.db->waiting_for_lock() < 2) std::this_thread::yield();
  }
  while (!written.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The second task was queued earlier and holds the lock until it ends, so getting the lock here
  // means that its result has been stored.
  auto c = test::test_lock(f.db);
  EXPECT_TRUE(own) << (own ? "" : own.error().full_text());
  EXPECT_EQ(f.committed_rows(7), 1);
  EXPECT_EQ(f.committed_rows(8), 1);
}

// A shared commit leaves its flush to after the lock (the engine does not sync inside it);
// every other transaction keeps the engine's full sync, whatever ran before it.
TEST(SharedCommit, OnlyTheSharedCommitLeavesItsSyncToTheFlush) {
  SharedCommitFixture f;
  // The synchronous level belongs to a connection, so it has to be read on the one that writes.
  auto sync_level = [](Connection& c) { return count(c, "PRAGMA synchronous"); };
  // No level has this number, so a step that did not run would show up below.
  int64_t inside = -1;
  auto step = [&](Connection& c) -> Result<int64_t> {
    inside = sync_level(c);
    auto st = c.prepare("INSERT INTO t VALUES (5)");
    if (!st) return st.error();
    return st->execute();
  };
  ASSERT_TRUE(test::run(f.db->write(step)));
  // In WAL mode, level 1 commits without syncing the log, which is what leaves the sync to the
  // flush afterwards.
  EXPECT_EQ(inside, 1);  // NORMAL
  EXPECT_EQ(f.committed_rows(5), 1);
  auto c = test::test_lock(f.db);
  EXPECT_EQ(sync_level(**c), 2);  // FULL
  // The flushed rows are in the file: another connection opened now reads them.
  auto fresh = f.db->open_reader();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(count(**fresh, "SELECT COUNT(*) FROM t WHERE v = 5"), 1);
}
