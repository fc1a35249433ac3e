/*
 * Runs the profile, folder, settings and vendor average repositories against a real database and
 * compares both their return values and the rows they leave behind. Each test builds its own
 * database in a temporary directory, so no state passes from one test to the next. Setup and
 * checks go through raw SQL where the test needs a value the repository would not write, or wants
 * to see a column the repository does not return. Two tests use a database without the expected
 * tables to pin down which failures reach the caller and which are only logged.
 */
#include "integration/repo_support.h"

#include "api/auth.h"
#include "db/folder_repository.h"
#include "db/profile_repository.h"
#include "db/settings_repository.h"
#include "db/statements.h"
#include "db/vendor_average_repository.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace quorvik;
using namespace quorvik::repo_test;
using quorvik::test::LogCapture;
using quorvik::test::TempDir;

namespace {

NewProfile new_profile(const std::string& id, const std::string& ref, const std::string& tenant,
                       const std::string& at) {
  return NewProfile{id, "Tenant " + tenant, "https://" + tenant + ".example", ref, "growth", tenant,
                    "Tenant " + tenant, at};
}

// Reads the flag straight from the table, so a check on it does not depend on the repository being
// tested. It does not filter on is_active.
std::optional<std::string> default_id(const DatabasePtr& db) {
  return test::query_text(db, "SELECT id FROM profiles WHERE is_default = 1");
}

}  // namespace

// ---- profiles -------------------------------------------------------------------------

TEST(ProfileRepo, SecondProfileBecomesTheDefault) {
  // The directory is declared before the database handle and so is destroyed after it. Keep this
  // order, or the files would be removed while the handle is still held.
  TempDir dir;
  auto db = test::make_test_database(dir.path());
  ProfileRepository profiles(db);

  ASSERT_TRUE(test::run(profiles.create_profile(new_profile("pa", "ref-a", "ta", "2026-04-01T09:00:00+00:00"))));
  // The hour between the two creations lets the checks below tell which call wrote a timestamp.
  ASSERT_TRUE(test::run(profiles.create_profile(new_profile("pb", "ref-b", "tb", "2026-04-01T10:00:00+00:00"))));

  auto def = test::run(profiles.find_default_profile());
  // There are two layers to test: the outer one is false when the query failed, the inner one when
  // there is no default profile.
  ASSERT_TRUE(def && *def);
  EXPECT_EQ((*def)->id, "pb");
  EXPECT_EQ((*def)->quorvik_url, "https://tb.example");
  EXPECT_EQ((*def)->vault_key_ref, "ref-b");
  EXPECT_EQ(test::run(profiles.get_default_profile_id()), "pb");

  // The former default lost the flag (and only it was touched); both stay active.
  EXPECT_EQ(test::query_int(db, "SELECT COUNT(*) FROM profiles WHERE is_active = 1"), 2);
  // The old default carries the creation time of pb, 10:00, not its own 09:00. Clearing its flag
  // is stamped with the time given for the new profile.
  EXPECT_EQ(*test::query_text(db, "SELECT updated_at FROM profiles WHERE id = 'pa'"), "2026-04-01T10:00:00+00:00");
  EXPECT_EQ(*test::query_text(db, "SELECT last_connected_at FROM profiles WHERE id = 'pb'"),
            "2026-04-01T10:00:00+00:00");

  auto rows = test::run(profiles.list_profile_rows());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, "pb");
  EXPECT_TRUE((*rows)[0].is_default);
  EXPECT_EQ((*rows)[0].plan_tier, "growth");
  EXPECT_EQ((*rows)[1].id, "pa");
  EXPECT_FALSE((*rows)[1].is_default);
  EXPECT_EQ((*rows)[1].pending_count, 0);
}

// A failed creation has two things to undo: the default flag taken from the old profile, and the
// key the caller stored beforehand. The key is stored first in the test, as the reference is only
// useful to a profile if its key exists.
TEST(ProfileRepo, FailedCreateChangesNothingAndDropsOnlyItsOwnKey) {
  TempDir dir;
  auto db = test::make_test_database(dir.path());
  ProfileRepository profiles(db);
  SecureDbAuthProvider auth(db);
  ASSERT_TRUE(test::run(auth.store_credentials("ref-a", "key-a")));
  ASSERT_TRUE(test::run(profiles.create_profile(new_profile("pa", "ref-a", "ta", "2026-04-01T09:00:00+00:00"))));

  // Same id: the insert fails; the old default stays and the new key goes.
  ASSERT_TRUE(test::run(auth.store_credentials("ref-new", "key-new")));
  // Only the id collides here; the reference and tenant are new. If the old default were cleared
  // and not restored, pa would lose its flag or show 10:00 as updated_at, so both are checked.
  auto dup_id = test::run(profiles.create_profile(new_profile("pa", "ref-new", "tn", "2026-04-01T10:00:00+00:00")));
  ASSERT_FALSE(dup_id);
  EXPECT_EQ(dup_id.error().message, "UNIQUE constraint failed: profiles.id");
  EXPECT_EQ(default_id(db), "pa");
  EXPECT_EQ(*test::query_text(db, "SELECT updated_at FROM profiles WHERE id = 'pa'"), "2026-04-01T09:00:00+00:00");
  EXPECT_FALSE(test::run(auth.has_credentials("ref-new")));

  // A reference that another profile holds: that profile's key is never removed.
  auto dup_ref = test::run(profiles.create_profile(new_profile("pz", "ref-a", "tz", "2026-04-01T11:00:00+00:00")));
  // The id pz and tenant tz are free and only ref-a is taken. Cleaning up after this failure in
  // the same way as above would delete the key that pa still needs.
  ASSERT_FALSE(dup_ref);
  EXPECT_TRUE(test::run(auth.has_credentials("ref-a")));
  EXPECT_EQ(test::query_int(db, "SELECT COUNT(*) FROM profiles"), 1);
}

// p2 is inserted without is_active and so relies on the column's default to be accepted as active,
// while p3 is switched off explicitly.
TEST(ProfileRepo, SetDefaultOnlyForAnExistingActiveProfile) {
  TempDir dir;
  auto db = seeded_database(dir);
  test::exec_sql(
      db,
      "INSERT INTO profiles (id, display_name, quorvik_url, vault_key_ref) VALUES ('p2', 'Beta', 'https://b', 'ref-2');"
      "INSERT INTO profiles (id, display_name, quorvik_url, vault_key_ref, is_active) VALUES ('p3', 'Gone', "
      "'https://g', "
      "'ref-3', 0);");
  ProfileRepository profiles(db);

  // A missing id and an inactive profile give the same error, so a caller cannot tell them apart.
  // The count of rows with the new time must be 0, which shows that p1 was not cleared and then
  // set again.
  for (const char* id : {"nope", "p3"}) {
    SCOPED_TRACE(id);
    auto r = test::run(profiles.set_default_profile(id, "2026-04-02T00:00:00+00:00"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Profile not found or not active");
    EXPECT_EQ(default_id(db), "p1");
    EXPECT_EQ(test::query_int(db, "SELECT COUNT(*) FROM profiles WHERE updated_at = '2026-04-02T00:00:00+00:00'"), 0);
  }
  ASSERT_TRUE(test::run(profiles.set_default_profile("p2", "2026-04-02T00:00:00+00:00")));
  EXPECT_EQ(default_id(db), "p2");
}

TEST(ProfileRepo, DeactivateTakesTheProfileAndItsFolders) {
  TempDir dir;
  auto db = seeded_database(dir);
  ProfileRepository profiles(db);
  ASSERT_TRUE(test::run(profiles.deactivate_profile("p1", "2026-04-02T00:00:00+00:00")));
  // Both flags must go together. A profile left as default but inactive would hold the flag while
  // the lookup of the default finds nothing.
  EXPECT_EQ(test::query_int(db, "SELECT COUNT(*) FROM profiles WHERE id = 'p1' AND is_active = 0 AND is_default = 0"),
            1);
  EXPECT_EQ(test::query_int(db, "SELECT COUNT(*) FROM folder_configs WHERE is_active = 1"), 0);

  // No default active profile now; the inactive one is still reachable by reference.
  EXPECT_FALSE(*test::run(profiles.find_default_profile()));
  // Having no default is an ordinary empty value here, whereas asking for an inactive profile by
  // id is an error.
  EXPECT_EQ(test::run(profiles.get_default_profile_id()), std::nullopt);
  auto active = test::run(profiles.find_active_profile("p1"));
  ASSERT_FALSE(active);
  EXPECT_EQ(active.error().message, "Profile not found or not active");
  EXPECT_EQ(*test::run(profiles.get_profile_vault_key_ref("p1")), "ref-1");
  EXPECT_EQ(test::run(profiles.get_profile_vault_key_ref("nope")).error().message, "Profile not found");
}

TEST(ProfileRepo, LookupsRenameAndEntities) {
  TempDir dir;
  auto db = seeded_database(dir);
  // p1b shares tenant t1 with the seeded p1 but was created a month later. The history row h1
  // names no status, and must still count as pending through the column's default.
  test::exec_sql(
      db,
      "INSERT INTO profiles (id, display_name, quorvik_url, vault_key_ref, tenant_id, created_at) "
      "VALUES ('p1b', 'Acme 2', 'https://a2', 'ref-1b', 't1', '2026-02-01T00:00:00Z');"
      "INSERT INTO sync_history (id, folder_config_id, profile_id, entity_id, file_path, file_name, file_hash, "
      "file_size_bytes, file_extension) VALUES ('h1', 'f1', 'p1', 'e1', '/x', 'x', 'h', 1, 'pdf');");
  ProfileRepository profiles(db);

  // With two profiles for one tenant the expected answer is p1b, the later one, even though p1 is
  // the default.
  EXPECT_EQ(*test::run(profiles.find_profile_by_tenant("t1")), "p1b");
  EXPECT_EQ(test::run(profiles.find_profile_by_tenant("t9")).error().message, "No profile found for tenant");
  auto active = test::run(profiles.find_active_profile("p1"));
  ASSERT_TRUE(active);
  EXPECT_EQ(active->quorvik_url, "https://acme.example");
  EXPECT_EQ(active->vault_key_ref, "ref-1");

  // "Zeta" sorts after "Acme 2", so a list ordered by name alone would put p1 second and fail the
  // check below.
  ASSERT_TRUE(test::run(profiles.rename_profile("p1", "Zeta", "2026-04-02T00:00:00+00:00")));
  auto rows = test::run(profiles.list_profile_rows());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].display_name, "Zeta");  // the default first, whatever its name
  EXPECT_EQ((*rows)[0].pending_count, 1);
  EXPECT_EQ((*rows)[1].pending_count, 0);

  // An entity the profile already has keeps its row; the caller learns its stored id.
  NewEntity again{"e-fresh", "p1", "E-1", "Renamed", std::nullopt, "INR", true, "2026-04-02T00:00:00+00:00"};
  // The caller proposed e-fresh but gets e1 back. Rows that refer to the entity must use the
  // returned id, since e-fresh was never stored. The new name "Renamed" is dropped as well.
  EXPECT_EQ(test::run(profiles.insert_entity(again)), "e1");
  EXPECT_EQ(*test::query_text(db, "SELECT entity_name FROM entities WHERE id = 'e1'"), "Acme Ltd");
  NewEntity fresh{"e2", "p1", "E-2", "Acme Traders", "AT", "USD", true, "2026-04-02T00:00:00+00:00"};
  EXPECT_EQ(test::run(profiles.insert_entity(fresh)), "e2");

  // The capture has to exist before the failing call. insert_entity gives its caller only an empty
  // value on failure, so the reason can be checked in the log alone.
  LogCapture logs;
  NewEntity orphan{"e3", "missing-profile", "E-3", "Orphan", std::nullopt, "INR", true, "now"};
  EXPECT_EQ(test::run(profiles.insert_entity(orphan)), std::nullopt);
  EXPECT_TRUE(logs.contains("Failed to insert entity Orphan: FOREIGN KEY constraint failed"));
}

// ---- folders --------------------------------------------------------------------------

TEST(FolderRepo, SingleRowLookupsAndTheirMessages) {
  TempDir dir;
  auto db = seeded_database(dir);
  // f2 collects the unusual values: it is inactive, has 2 as a boolean, a whole number as
  // threshold and a bank account. f1 keeps the column defaults for comparison.
  test::exec_sql(
      db,
      "INSERT INTO folder_configs (id, profile_id, entity_id, folder_path, display_name, watch_subdirs, is_active, "
      "bank_account_id, auto_post_threshold) VALUES ('f2', 'p1', 'e1', '/data/bank', 'Bank', 2, 0, 'ba-9', 1);");
  FolderRepository folders(db);

  auto routing = test::run(folders.get_folder_routing("f1"));
  ASSERT_TRUE(routing);
  EXPECT_EQ(routing->profile_id, "p1");
  EXPECT_EQ(routing->entity_id, "e1");
  auto ap = test::run(folders.get_folder_auto_post_config("f2"));
  ASSERT_TRUE(ap);
  EXPECT_TRUE(ap->auto_post_enabled);
  EXPECT_EQ(ap->auto_post_threshold, 1.0);  // stored as the integer 1
  EXPECT_EQ(ap->auto_post_scope, R"(["ap_invoice","receipt"])");
  // A folder without a bank account is a successful lookup with an empty value. A folder that does
  // not exist is an error, as the table below checks for the same method.
  EXPECT_EQ(*test::run(folders.get_folder_bank_account_id("f1")), std::nullopt);
  EXPECT_EQ(*test::run(folders.get_folder_bank_account_id("f2")), "ba-9");
  auto info = test::run(folders.get_folder_watch_info("f2"));  // inactive is fine here
  ASSERT_TRUE(info);
  EXPECT_EQ(info->folder_path, "/data/bank");
  EXPECT_EQ(info->watch_mode, "realtime");
  EXPECT_TRUE(info->watch_subdirs);  // stored 2
  auto path = test::run(folders.get_active_folder_path("f1"));
  ASSERT_TRUE(path);
  EXPECT_EQ(path->folder_path, "/data/inv");
  EXPECT_FALSE(path->watch_subdirs);

  // Each key selects one lookup in the loop, paired with the message that lookup must give when it
  // finds no row.
  const std::vector<std::pair<std::string, std::string>> misses = {
      {"routing", "Failed to get folder routing"},
      {"auto_post", "Failed to get folder auto-post config"},
      {"bank", "Failed to get bank_account_id from folder config"},
      {"watch", "Folder not found"},
      {"active", "Folder not found or not active"},
  };
  for (const auto& [what, message] : misses) {
    SCOPED_TRACE(what);
    Error e;
    if (what == "routing") e = test::run(folders.get_folder_routing("nope")).error();
    if (what == "auto_post") e = test::run(folders.get_folder_auto_post_config("nope")).error();
    if (what == "bank") e = test::run(folders.get_folder_bank_account_id("nope")).error();
    if (what == "watch") e = test::run(folders.get_folder_watch_info("nope")).error();
    // This case uses f2, which exists but is inactive, so it is the filter on active folders that
    // leaves no row. The other cases use an id that is not there.
    if (what == "active") e = test::run(folders.get_active_folder_path("f2")).error();
    EXPECT_EQ(e.message, message);
    // The cause is what lets a caller tell a missing row from a broken query, because some lookups
    // use one message for both.
    ASSERT_TRUE(e.cause);
    EXPECT_TRUE(is_no_rows(*e.cause));
    EXPECT_EQ(fmt::format("{}", e), message);  // the cause never shows through "{}"
  }

  // A column of the wrong storage class fails the lookup with its own message.
  test::exec_sql(db, "UPDATE folder_configs SET auto_post_threshold = 'high' WHERE id = 'f1'");
  // The row exists, yet the outer message is the same as for a missing folder. SQLite keeps text
  // that is not a number as text, and reading it as a number is what fails.
  auto bad = test::run(folders.get_folder_auto_post_config("f1"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Failed to get folder auto-post config");
  EXPECT_EQ(bad.error().cause->message, "Invalid column type Text at index: 1, name: auto_post_threshold");
}

TEST(FolderRepo, ListsSkipUnreadableRowsAndFilter) {
  TempDir dir;
  auto db = seeded_database(dir);
  // f2 is inactive, f3 is scheduled, and f4 holds the text 'many' where a count belongs. Each list
  // below should leave out a different subset of these.
  test::exec_sql(
      db,
      "INSERT INTO profiles (id, display_name, quorvik_url, vault_key_ref) VALUES ('p2', 'B', 'https://b', 'r2');"
      "INSERT INTO entities (id, profile_id, quorvik_entity_id, entity_name) VALUES ('e2', 'p2', 'E', 'B Ltd');"
      "INSERT INTO folder_configs (id, profile_id, entity_id, folder_path, display_name, is_active) "
      "VALUES ('f2', 'p2', 'e2', '/b', 'Alpha', 0);"
      "INSERT INTO folder_configs (id, profile_id, entity_id, folder_path, display_name, watch_mode, "
      "schedule_interval) VALUES ('f3', 'p2', 'e2', '/c', 'Beta', 'scheduled', '4h');"
      "INSERT INTO folder_configs (id, profile_id, entity_id, folder_path, display_name, files_processed) "
      "VALUES ('f4', 'p2', 'e2', '/d', 'Broken', 'many');");
  FolderRepository folders(db);

  // No profile id means all profiles, and inactive folders are included. The names sort as Alpha,
  // Beta, Broken, Invoices; with Broken skipped, the ids are f2, f3, f1. One unreadable row must
  // not fail the whole list.
  auto all = test::run(folders.list_folder_rows(std::nullopt));
  ASSERT_TRUE(all);
  std::vector<std::string> ids;
  for (auto& f : *all) ids.push_back(f.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"f2", "f3", "f1"}));  // by name; f4 cannot be read
  EXPECT_FALSE((*all)[0].is_active);
  EXPECT_EQ((*all)[2].auto_post_threshold, 0.92);
  EXPECT_EQ(test::run(folders.list_folder_rows(std::string("p1")))->size(), 1u);
  // An unknown profile id gives an empty list, not an error.
  EXPECT_TRUE(test::run(folders.list_folder_rows(std::string("nobody")))->empty());

  auto realtime = test::run(folders.list_realtime_folders());
  ASSERT_TRUE(realtime);
  ids.clear();
  for (auto& f : *realtime) ids.push_back(f.id);
  // Sorted here so that the check does not depend on the order in which the rows come back. f2 is
  // missing because it is inactive, f3 because it is scheduled.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"f1", "f4"}));  // f4's broken column is not read here

  auto scheduled = test::run(folders.list_scheduled_folders());
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(scheduled[0].id, "f3");
  EXPECT_EQ(scheduled[0].schedule_interval, "4h");

  auto active = test::run(folders.list_active_folder_ids());
  ASSERT_TRUE(active);
  std::sort(active->begin(), active->end());
  EXPECT_EQ(*active, (std::vector<std::string>{"f1", "f3", "f4"}));
}

TEST(FolderRepo, WritesAndTheirLimits) {
  TempDir dir;
  auto db = seeded_database(dir);
  FolderRepository folders(db);

  // The first two are real columns that have their own update methods. The third shows that the
  // name must match in case, although SQLite itself would accept it. The last would alter a second
  // column if it were pasted into the statement.
  for (const char* column : {"auto_post_threshold", "is_active", "Display_Name", "display_name = 'x', watch_mode"}) {
    auto r = test::run(folders.update_field("f1", column, "x", "now"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, fmt::format("Field '{}' is not updatable via update_field", column));
  }
  // The value is stored character for character, quote included, and is not checked against the
  // known watch modes.
  ASSERT_TRUE(test::run(folders.update_field("f1", "watch_mode", "weekly'; DROP TABLE x; --", "t1")));
  EXPECT_EQ(*test::query_text(db, "SELECT watch_mode FROM folder_configs WHERE id = 'f1'"),
            "weekly'; DROP TABLE x; --");
  // Updating a folder that does not exist succeeds and changes nothing, so success does not tell
  // the caller that a row was there.
  ASSERT_TRUE(test::run(folders.update_field("nope", "display_name", "x", "t1")));
  ASSERT_TRUE(test::run(folders.set_folder_active("nope", false, "t1")));
  ASSERT_TRUE(test::run(folders.set_folder_active("f1", false, "t2")));
  EXPECT_EQ(test::query_int(db, "SELECT is_active FROM folder_configs WHERE id = 'f1'"), 0);
  ASSERT_TRUE(test::run(folders.update_folder_threshold("f1", 0.5, "t3")));
  EXPECT_EQ(*test::query_text(db, "SELECT updated_at FROM folder_configs WHERE id = 'f1'"), "t3");

  NewFolder f{"f9", "p1", "e1", "/data/new", "New", "ap_invoice", "scheduled", 0.8, "leave", true, "dropbox", "t4"};
  ASSERT_TRUE(test::run(folders.create_folder(f)));
  // The list of scopes is not among the values in f; a new folder gets the same list that f2 had
  // in the lookup test without naming one.
  EXPECT_EQ(*test::query_text(db,
                              "SELECT auto_post_scope || '|' || archive_behaviour || '|' || cloud_provider FROM "
                              "folder_configs WHERE id = 'f9'"),
            R"(["ap_invoice","receipt"]|leave|dropbox)");
  auto twice = test::run(folders.create_folder(f));
  ASSERT_FALSE(twice);

  // Together the two calls take the counter from 0 to 2, and last_sync_at ends at the later time,
  // t6.
  test::run(folders.count_processed_file("f9", "t5"));
  test::run(folders.increment_files_processed("f9", "t6"));
  EXPECT_EQ(*test::query_text(db, "SELECT files_processed || ' ' || last_sync_at FROM folder_configs WHERE id = 'f9'"),
            "2 t6");

  add_history(db, "h1", "pending", "2026-04-01T00:00:00Z");
  // With false the folder is only marked: its row stays, so the history keeps the folder it refers
  // to. f1 was already inactive from the call above, so removed_at is the new part.
  ASSERT_TRUE(test::run(folders.delete_folder("f1", false, "t7")));
  EXPECT_EQ(test::query_int(db, "SELECT COUNT(*) FROM sync_history"), 1);  // kept, with its folder row
  EXPECT_EQ(*test::query_text(db, "SELECT is_active || ' ' || removed_at FROM folder_configs WHERE id = 'f1'"), "0 t7");
  // With true the history and the folder row are both deleted, and this works on a folder that was
  // already marked as removed.
  ASSERT_TRUE(test::run(folders.delete_folder("f1", true, "t8")));
  EXPECT_EQ(test::query_int(db, "SELECT COUNT(*) FROM sync_history"), 0);
  EXPECT_EQ(test::query_int(db, "SELECT COUNT(*) FROM folder_configs WHERE id = 'f1'"), 0);
}

TEST(FolderRepo, FindFolderForFileTable) {
  TempDir dir;
  auto db = seeded_database(dir);
  // f1 from the seed, /data/inv, is not recursive, and lies between the recursive /data and
  // /data/inv/2026. The names with '%' and '_' would match too much if paths were compared with
  // LIKE.
  test::exec_sql(
      db,
      "INSERT INTO folder_configs (id, profile_id, entity_id, folder_path, display_name, watch_subdirs) VALUES "
      "('deep', 'p1', 'e1', '/data/inv/2026', 'Deep', 1),"
      "('root', 'p1', 'e1', '/data', 'Root', 1),"
      "('back', 'p1', 'e1', '\\\\srv\\share', 'Back', 0),"
      "('pct', 'p1', 'e1', '/w/a%', 'Percent', 1),"
      "('und', 'p1', 'e1', '/w/b_c', 'Underscore', 1),"
      "('case', 'p1', 'e1', '/Cased', 'Cased', 1),"
      "('off', 'p1', 'e1', '/off', 'Off', 1);"
      "UPDATE folder_configs SET is_active = 0 WHERE id = 'off';");
  FolderRepository folders(db);
  // A direct parent wins first, then the longest recursive ancestor. For /data/inv/2026x/a.pdf the
  // parent has no row, f1 takes only files directly inside it, and /data/inv/2026 ends in the
  // middle of a name, so /data is left.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/data/inv/a.pdf", "f1"},             // exact parent beats the recursive ancestors
      {"/data/inv/2026/q1/a.pdf", "deep"},   // the deepest recursive ancestor
      {"/data/inv/2026x/a.pdf", "root"},     // '/data/inv/2026' is not a prefix of a sibling name
      {"/data/other/a.pdf", "root"},
      {"//srv/share/a.pdf", "back"},         // a folder stored with '\' matches after normalising
      {"/w/abc/x.pdf", std::nullopt},        // '%' is no wildcard
      {"/w/a%/x.pdf", "pct"},
      {"/w/bxc/x.pdf", std::nullopt},        // '_' is no wildcard
      {"/w/b_c/y/x.pdf", "und"},
      {"/cased/x/y.pdf", std::nullopt},      // case matters
      {"/off/a/b.pdf", std::nullopt},        // inactive folders take nothing
      {"a.pdf", std::nullopt},               // no parent folder
  };
  for (const auto& [file, expected] : cases) {
    // The trace names the file in a failure. An empty expected value means the lookup succeeded
    // and no folder takes the file.
    SCOPED_TRACE(file);
    EXPECT_EQ(*test::run(folders.find_folder_for_file(file)), expected);
  }
}

TEST(FolderRepo, RoutingReadsStoredPathsWithOrWithoutATrailingSeparator) {
  TempDir dir;
  auto db = seeded_database(dir);
  // The seeded folder is deleted first, so the paths below are matched against these rows only.
  test::exec_sql(
      db,
      "DELETE FROM folder_configs;"
      "INSERT INTO folder_configs (id, profile_id, entity_id, folder_path, display_name, watch_subdirs) VALUES "
      "('slash', 'p1', 'e1', '/x/Docs/', 'Slash', 0),"
      "('slash_deep', 'p1', 'e1', '/y/Tree/', 'SlashDeep', 1),"
      "('plain_deep', 'p1', 'e1', '/y/Tree/2026', 'PlainDeep', 1),"
      "('back', 'p1', 'e1', '\\\\srv\\share\\', 'Back', 1),"
      "('gone', 'p1', 'e1', '/z/', 'Gone', 1);"
      "UPDATE folder_configs SET is_active = 0, removed_at = 't' WHERE id = 'gone';");
  FolderRepository folders(db);
  const std::vector<std::pair<std::string, std::optional<std::string>>> with_folders = {
      {"/x/Docs/a.pdf", "slash"},               // directly inside, stored with '/'
      {"/x/Docs/sub/a.pdf", std::nullopt},      // not recursive
      {"/x/Docsy/a.pdf", std::nullopt},
      {"/y/Tree/a.pdf", "slash_deep"},
      {"/y/Tree/q/r/a.pdf", "slash_deep"},      // sub-folder of a folder stored with '/'
      {"/y/Tree/2026/a.pdf", "plain_deep"},
      {"/y/Tree/2026/q/a.pdf", "plain_deep"},   // the deeper folder wins
      {"//srv/share/a.pdf", "back"},
      {"//srv/share/in/a.pdf", "back"},
      {"/z/a.pdf", std::nullopt},               // a removed folder takes nothing
      {"/top.pdf", std::nullopt},
  };
  for (const auto& [file, expected] : with_folders) {
    SCOPED_TRACE(file);
    EXPECT_EQ(*test::run(folders.find_folder_for_file(file)), expected);
  }

  // The root folder takes files directly in it, and in every sub-folder when recursive,
  // but never over a deeper folder.
  test::exec_sql(db,
                 "INSERT INTO folder_configs (id, profile_id, entity_id, folder_path, display_name, watch_subdirs) "
                 "VALUES ('root', 'p1', 'e1', '/', 'Root', 1);");
  // The rows that changed are those no other folder takes: /x/Docs/sub/a.pdf had no folder before,
  // since slash is not recursive. The removed folder /z/ does not keep its files from the root
  // either.
  const std::vector<std::pair<std::string, std::optional<std::string>>> with_root = {
      {"/top.pdf", "root"},
      {"/x/Docs/sub/a.pdf", "root"},
      {"/x/Docs/a.pdf", "slash"},
      {"/y/Tree/q/a.pdf", "slash_deep"},
      {"/z/a.pdf", "root"},
  };
  for (const auto& [file, expected] : with_root) {
    SCOPED_TRACE(file);
    EXPECT_EQ(*test::run(folders.find_folder_for_file(file)), expected);
  }
  // Without recursion the root keeps /top.pdf, whose parent is "/" itself, but /x/Docs/sub/a.pdf
  // has no folder again.
  test::exec_sql(db, "UPDATE folder_configs SET watch_subdirs = 0 WHERE id = 'root'");
  EXPECT_EQ(*test::run(folders.find_folder_for_file("/top.pdf")), "root");
  EXPECT_EQ(*test::run(folders.find_folder_for_file("/x/Docs/sub/a.pdf")), std::nullopt);
}

TEST(FolderRepo, FailuresOfTheBackgroundQueries) {
  TempDir dir;
  FolderRepository folders(test::bare_database(dir));
  LogCapture logs;
  // A folder that cannot be looked up is not "no folder".
  auto found = test::run(folders.find_folder_for_file("/data/inv/a.pdf"));
  // This must be an error, because an empty success would read as "no folder takes this file".
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message, "no such table: folder_configs");
  // This method returns a plain list, so a failed query looks the same as no scheduled folders;
  // only the log line tells the difference.
  EXPECT_TRUE(test::run(folders.list_scheduled_folders()).empty());
  EXPECT_TRUE(logs.contains("[warning] quorvik_desktop_lib::db::repositories: Failed to load scheduled folders: no such "
                            "table: folder_configs"));
  auto ids = test::run(folders.list_active_folder_ids());
  // Unlike the scheduled list, this one reports the failure, with its own message outside and the
  // database's text as the cause.
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().message, "Failed to prepare folder query");
  EXPECT_EQ(ids.error().cause->message, "no such table: folder_configs");
  EXPECT_FALSE(test::run(folders.list_folder_rows(std::nullopt)));
}

// ---- settings -------------------------------------------------------------------------

TEST(SettingsRepo, ProfileValuesOverlayGlobalOnes) {
  TempDir dir;
  auto db = seeded_database(dir);
  // Existing settings are deleted so that the global result can be compared as a whole. The values
  // are meant to be JSON text, but 'daily' lacks quotes and is not valid JSON, and the blob is not
  // text at all.
  test::exec_sql(db,
                 "DELETE FROM settings;"
                 "INSERT INTO settings (profile_id, setting_key, setting_value) VALUES "
                 "(NULL, 'theme', '\"system\"'), ('p1', 'theme', '\"dark\"'), (NULL, 'digest', 'daily'), "
                 "(NULL, 'threshold', '0.92'), (NULL, 'sound', 'true'), (NULL, 'blob', X'00ff');");
  SettingsRepository settings(db);
  auto global = test::run(settings.read_settings(std::nullopt));
  ASSERT_TRUE(global);
  // 0.92 and true come back as a number and a boolean, and 'daily' as a plain string. The full
  // comparison also proves that the blob row was left out without failing the read.
  EXPECT_EQ(*global, Json::parse(R"({"theme":"system","digest":"daily","threshold":0.92,"sound":true})"));
  auto mine = test::run(settings.read_settings(std::string("p1")));
  EXPECT_EQ((*mine)["theme"], "dark");
}

TEST(SettingsRepo, WritesKeepOneRowPerScopeAndKey) {
  TempDir dir;
  auto db = seeded_database(dir);
  SettingsRepository settings(db);
  ASSERT_TRUE(test::run(settings.write_setting(std::nullopt, "fresh", "1", "t1")));
  ASSERT_TRUE(test::run(settings.write_setting(std::nullopt, "fresh", "2", "t2")));
  // The joined text shows that the second write replaced the value and updated_at but kept
  // created_at from the first. SQLite treats NULLs as distinct in a unique constraint, so the
  // global scope, stored with a NULL profile, is the case where a second row could slip in.
  EXPECT_EQ(*test::query_text(
                db, "SELECT setting_value || created_at || updated_at FROM settings WHERE setting_key = 'fresh'"),
            "2t1t2");
  ASSERT_TRUE(test::run(settings.write_setting(std::string("p1"), "fresh", "\"mine\"", "t3")));
  ASSERT_TRUE(test::run(settings.write_setting(std::string("p1"), "fresh", "\"mine2\"", "t4")));
  // Four writes leave two rows, one for the global scope and one for p1. The reads below show that
  // neither scope overwrote the other.
  EXPECT_EQ(test::query_int(db, "SELECT COUNT(*) FROM settings WHERE setting_key = 'fresh'"), 2);
  EXPECT_EQ((*test::run(settings.read_settings(std::string("p1"))))["fresh"], "mine2");
  EXPECT_EQ((*test::run(settings.read_settings(std::nullopt)))["fresh"], 2);

  auto orphan = test::run(settings.write_setting(std::string("nobody"), "k", "1", "t5"));
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message, "FOREIGN KEY constraint failed");
}

// ---- vendor averages -------------------------------------------------------------------

TEST(VendorAverages, NamesDifferingInCaseAndUnicodeSpaceShareOneRow) {
  TempDir dir;
  auto db = seeded_database(dir);
  VendorAverageRepository vendors(db);
  EXPECT_EQ(*test::run(vendors.get_vendor_average("p1", "e1", "École Supplies")), std::nullopt);

  // The first three names all reduce to "école supplies": spaces, tab, ideographic and no-break
  // space, vertical tab and next-line are trimmed, and É is lowered too. SQLite's built-in lower()
  // folds only ASCII by default and would keep É apart. Blanks inside the name are not merged.
  test::run(vendors.update_vendor_average("p1", "e1", "  École Supplies\t", 100.0, std::string("2026-03-01")));
  test::run(vendors.update_vendor_average("p1", "e1", "\u3000ÉCOLE SUPPLIES\u00a0", 300.0, std::nullopt));
  test::run(vendors.update_vendor_average("p1", "e1", "\vÉcole Supplies\u0085", 0.0, std::nullopt));
  test::run(vendors.update_vendor_average("p1", "e1", "École  Supplies", 50.0, std::nullopt));  // two blanks: another vendor

  EXPECT_EQ(test::query_int(db, "SELECT COUNT(*) FROM vendor_averages"), 2);
  // 100 + 300 + 0 gives 400 over 3 invoices, so an invoice of zero still counts. The date is NULL
  // although the first call gave one: a later update without a date replaces it.
  EXPECT_EQ(*test::query_text(db,
                              "SELECT invoice_count || '|' || total_amount || '|' || average_amount || '|' || "
                              "COALESCE(last_invoice_date, 'NULL') FROM vendor_averages WHERE vendor_name_normalized = "
                              "'école supplies'"),
            "3|400.0|133.333333333333|NULL");
  // The lookup normalises its argument as the update does. The comparison is exact, so the stored
  // mean has to be the full double, not the rounded text seen above.
  EXPECT_EQ(*test::run(vendors.get_vendor_average("p1", "e1", " école supplies ")), 400.0 / 3);
  EXPECT_EQ(*test::run(vendors.get_vendor_average("p1", "e2", "école supplies")), std::nullopt);

  // The mean is total / count, not a drifting running update: 0.1 three times is 0.1 * 3 / 3.
  for (int i = 0; i < 3; ++i) test::run(vendors.update_vendor_average("p1", "e1", "Tenths", 0.1, std::nullopt));
  // In doubles 0.1 + 0.1 + 0.1 is slightly more than 0.3, so the expected value is summed in the
  // same way instead of being written as 0.1.
  EXPECT_EQ(*test::run(vendors.get_vendor_average("p1", "e1", "tenths")), (0.1 + 0.1 + 0.1) / 3);
}

TEST(VendorAverages, FailuresAreLoggedNotPassedOn) {
  TempDir dir;
  VendorAverageRepository vendors(test::bare_database(dir));
  LogCapture logs;
  // The update hands no error back to its caller, so a failure here does not stop whatever called
  // it.
  test::run(vendors.update_vendor_average("p1", "e1", "Acme", 10.0, std::nullopt));
  EXPECT_TRUE(logs.contains("Failed to insert vendor_averages: no such table: vendor_averages"));
  EXPECT_TRUE(logs.contains("Created vendor average: acme -> 10.00"));
  // Here the outer result is false because the query failed. A vendor that is merely unknown gives
  // a success with an empty value, as in the test above.
  EXPECT_FALSE(test::run(vendors.get_vendor_average("p1", "e1", "Acme")));
}
