// Folder commands through the dispatcher, with real watchers; cloud-folder detection.

#include "command_fixture.h"

#include <cstdlib>
#include <filesystem>

namespace quorvik::test {
namespace {

using FolderCommands = CommandFixture;

// The five trailing nulls take the defaults, and the test reads them back from the answer, the row
// and the log.
TEST_F(FolderCommands, AddWithDefaultsStartsANonRecursiveWatcher) {
  auto [profile, entity] = connect();
  LogCapture log;
  const std::string path = files.path().string();
  // Given as an array, the config is read by position: profile, entity, path and display name,
  // then the optional fields. PathsAreStoredWithoutATrailingSeparator passes the same config as an
  // object with named keys.
  auto a = call("add_folder", Json{{"config", Json::array({profile, entity, path, "Inbox", nullptr, nullptr, nullptr, nullptr, nullptr})}});
  ASSERT_TRUE(a.ok) << a.error;
  auto v = a.value();
  const std::string id = v["id"];
  // The answer is compared as text, so the order of its fields is checked too. The id is not known
  // beforehand and is therefore taken from the answer itself.
  EXPECT_EQ(a.json, R"({"id":")" + id + R"(","profile_id":")" + profile + R"(","entity_id":")" + entity +
                        R"(","folder_path":")" + path +
                        R"(","display_name":"Inbox","document_type":"auto_detect","watch_mode":"realtime",)"
                        R"("auto_post_enabled":true,"auto_post_threshold":0.92,"is_active":true,"cloud_provider":null,)"
                        R"("last_sync_at":null,"files_processed":0,"is_watching":true})");
  EXPECT_TRUE(watching(id));
  EXPECT_TRUE(log.contains("Added folder: Inbox -> " + path + " (mode: realtime)"));
  // These three columns are not part of the answer, so the row is read directly. The 0 in the
  // middle is watch_subdirs, which is what makes the watcher non-recursive.
  EXPECT_EQ(
      query_text(db, "SELECT archive_behaviour || '|' || watch_subdirs || '|' || auto_post_scope FROM folder_configs"),
      R"(leave|0|["ap_invoice","receipt"])");
}

TEST_F(FolderCommands, AddRefusals) {
  auto [profile, entity] = connect();
  const std::string missing = (files.path() / "gone").string();
  const std::string file = files.write("a.txt", "x").string();
  EXPECT_EQ(add_folder_error(profile, entity, missing), "Folder path does not exist: " + missing);
  EXPECT_EQ(add_folder_error(profile, entity, file), "Path is not a directory: " + file);
  // rfind with position 0 returns 0 only when the text begins with the phrase, so the rest of the
  // database's message is left open.
  EXPECT_EQ(add_folder_error(profile, "qe-1", files.path().string()).rfind("Failed to create folder config: FOREIGN KEY",
                                                                          0),
            0u);
  add_folder(profile, entity, files.path().string());
  EXPECT_EQ(add_folder_error(profile, entity, files.path().string()), "This folder is already being watched");
  // One row after four refusals and one good add: a refused add leaves nothing behind.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM folder_configs"), 1);
}

TEST_F(FolderCommands, OnlyExactRealtimeGetsAWatcherAndCloudProviderFollowsThePath) {
  auto [profile, entity] = connect();
  std::filesystem::create_directories(files.path() / "Dropbox" / "a");
  std::filesystem::create_directories(files.path() / "b");
  std::filesystem::create_directories(files.path() / "c");
  // The provider comes from a "Dropbox" part higher up in the path; the watched folder itself is
  // just called "a".
  auto scheduled = add_folder(profile, entity, (files.path() / "Dropbox" / "a").string(), {{"watch_mode", "scheduled"}});
  // The capital R is enough to miss the realtime mode. The add is still accepted, but no watcher
  // starts.
  auto upper = add_folder(profile, entity, (files.path() / "b").string(), {{"watch_mode", "Realtime"}});
  auto subdirs = add_folder(profile, entity, (files.path() / "c").string(),
                            {{"watch_subdirs", true}, {"display_name", "alpha"}, {"auto_post_threshold", 1}});
  EXPECT_FALSE(watching(scheduled));
  EXPECT_FALSE(watching(upper));
  EXPECT_TRUE(watching(subdirs));

  // A null profileId lists the folders of all profiles, while an unknown profile further down
  // gives an empty list, not an error.
  auto list = call("list_folders", Json{{"profileId", nullptr}}).value();
  ASSERT_EQ(list.size(), 3u);
  // Byte order of display_name: "Inbox" before "alpha".
  EXPECT_EQ(list[2]["id"], subdirs);
  // JSON numbers compare by value, so the threshold given as the integer 1 matches 1.0 in either
  // form.
  EXPECT_EQ(list[2]["auto_post_threshold"], 1.0);
  // The scheduled folder is looked up by id, so the check does not depend on its place in the
  // list.
  for (auto& f : list)
    if (f["id"] == scheduled) {
      EXPECT_EQ(f["cloud_provider"], "dropbox");
    }
  EXPECT_EQ(call("list_folders", Json{{"profileId", "other"}}).json, "[]");
}

// The steps build on each other: the mode left by one update decides what the next toggle does, so
// their order matters.
TEST_F(FolderCommands, UpdateToggleAndRemoveFollowTheirWatcherRules) {
  auto [profile, entity] = connect();
  auto id = add_folder(profile, entity, files.path().string());

  // update_folder changes rows, never watchers.
  ASSERT_TRUE(call("update_folder", Json{{"folderId", id},
                                         {"displayName", "Bills"},
                                         {"watchMode", "scheduled"},
                                         {"autoPostThreshold", 0.5},
                                         {"isActive", false},
                                         {"documentType", nullptr}})
                  .ok);
  auto f = call("list_folders").value()[0];
  EXPECT_EQ(f["display_name"], "Bills");
  EXPECT_EQ(f["watch_mode"], "scheduled");
  EXPECT_EQ(f["auto_post_threshold"], 0.5);
  EXPECT_EQ(f["is_active"], false);
  // The row now says inactive and scheduled, yet the watcher started by the add is still running.
  EXPECT_EQ(f["is_watching"], true);
  // An update that matches no folder is not an error.
  EXPECT_TRUE(call("update_folder", Json{{"folderId", "nope"}, {"displayName", "x"}}).ok);

  // Switched off: the watcher goes whatever the mode; switched on: only a realtime folder gets one.
  ASSERT_TRUE(call("toggle_folder_active", Json{{"folderId", id}, {"active", false}}).ok);
  EXPECT_FALSE(watching(id));
  // The mode is still "scheduled" from the update above, so switching the folder on sets the flag
  // without starting a watcher.
  ASSERT_TRUE(call("toggle_folder_active", Json{{"folderId", id}, {"active", true}}).ok);
  EXPECT_FALSE(watching(id));
  // The mode has to change before the toggle. The update alone starts nothing; the toggle is what
  // reads the mode and starts the watcher.
  ASSERT_TRUE(call("update_folder", Json{{"folderId", id}, {"watchMode", "realtime"}}).ok);
  ASSERT_TRUE(call("toggle_folder_active", Json{{"folderId", id}, {"active", true}}).ok);
  EXPECT_TRUE(watching(id));
  EXPECT_EQ(query_int(db, "SELECT is_active FROM folder_configs"), 1);
  // Switching on needs an existing folder, whereas switching off an unknown one succeeds with
  // nothing to do.
  EXPECT_EQ(call("toggle_folder_active", Json{{"folderId", "nope"}, {"active", true}}).error, "Folder not found");
  EXPECT_TRUE(call("toggle_folder_active", Json{{"folderId", "nope"}, {"active", false}}).ok);

  // Removing stops the watcher first; the folder is gone from every list, its history stays.
  exec_sql(db,
           "INSERT INTO sync_history (id, folder_config_id, profile_id, entity_id, file_path, file_name, file_hash, "
           "file_size_bytes, file_extension) VALUES ('h1', '" +
               id + "', '" + profile + "', '" + entity + "', '/x', 'x', 'hash', 1, 'pdf')");
  LogCapture log;
  ASSERT_TRUE(call("remove_folder", Json{{"folderId", id}, {"clearHistory", false}}).ok);
  EXPECT_FALSE(watching(id));
  // The list is empty although the folder's row is still in the table, kept along with its history
  // and marked as removed.
  EXPECT_EQ(call("list_folders").json, "[]");
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sync_history"), 1);
  // A removed folder cannot be switched back on or changed behind the page's back.
  EXPECT_EQ(call("toggle_folder_active", Json{{"folderId", id}, {"active", true}}).error, "Folder not found");
  EXPECT_FALSE(watching(id));
  ASSERT_TRUE(call("update_folder", Json{{"folderId", id}, {"displayName", "Ghost"}, {"isActive", true}}).ok);
  // The row can still be read here because the history was kept. Its is_active stays 0, so the
  // update with isActive true passed it by.
  EXPECT_EQ(query_int(db, "SELECT is_active FROM folder_configs"), 0);
  EXPECT_EQ(call("sync_folder", Json{{"folderId", id}}).error, "Sync failed: Folder not found or not active");
  // Removing an unknown id succeeds and is logged with that id, so a repeated removal does no
  // harm.
  EXPECT_TRUE(call("remove_folder", Json{{"folderId", "nope"}, {"clearHistory", true}}).ok);
  EXPECT_TRUE(log.contains("Removed folder: nope"));
}

// The same file is synced under three adds of one folder. The number of uploads shows whether its
// fingerprint was still known each time.
TEST_F(FolderCommands, RemovingWithoutClearingKeepsTheFingerprintsForAFolderAddedAgain) {
  auto [profile, entity] = connect();
  // The scripted replies classify the bill as an invoice but mark it needs_review with confidence
  // 0.5, so it ends up queued and not posted.
  svc.set_reply("POST", "/api/v1/documents/classify", {200, R"({"document_type":"ap_invoice","confidence":0.95})"});
  svc.set_reply("POST", "/api/v1/ap/invoices/upload-and-extract",
                {200, R"({"status":"needs_review","documentId":"d1","fields":[],"overall_confidence":0.5,"vendor_name":"Acme",)"
                       R"("amount":10.0})"});
  files.write("bill.pdf", "%PDF-1.4 one bill");
  const std::string path = files.path().string();
  // Each comparison adds 1 for a request to the upload path and 0 for others, so classify calls do
  // not count.
  auto uploads = [&] {
    size_t n = 0;
    for (const auto& r : svc.requests()) n += r.path == "/api/v1/ap/invoices/upload-and-extract";
    return n;
  };
  auto sync = [&](const std::string& id) {
    auto a = call("sync_folder", Json{{"folderId", id}});
    EXPECT_TRUE(a.ok) << a.error;
    return a.json;
  };

  // Manual mode starts no watcher, so the explicit syncs are what handle the file and the counts
  // stay exact.
  auto first = add_folder(profile, entity, path, {{"watch_mode", "manual"}});
  EXPECT_EQ(sync(first), R"({"processed":1,"posted":0,"queued":1,"errors":0,"skipped_duplicates":0})");
  ASSERT_EQ(uploads(), 1u);
  ASSERT_TRUE(call("remove_folder", Json{{"folderId", first}, {"clearHistory", false}}).ok);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sync_history"), 1);

  // Added again (this time typed with a trailing separator): the same row comes back with
  // its history, and the known document is not sent a second time.
  auto again = add_folder(profile, entity, path + "/", {{"watch_mode", "manual"}, {"display_name", "Again"}});
  // The same id proves that the old row was revived. A fresh row would have no link to the earlier
  // history.
  EXPECT_EQ(again, first);
  auto listed = call("list_folders").value();
  ASSERT_EQ(listed.size(), 1u);
  // The path is answered without the separator it was typed with this time, while the display name
  // is the newly given one.
  EXPECT_EQ(listed[0]["folder_path"], path);
  EXPECT_EQ(listed[0]["display_name"], "Again");
  // The counter starts again at 0 even though the history row is still there.
  EXPECT_EQ(listed[0]["files_processed"], 0);
  // A skipped duplicate still counts as processed, so processed is 1 while posted and queued are
  // 0.
  EXPECT_EQ(sync(again), R"({"processed":1,"posted":0,"queued":0,"errors":0,"skipped_duplicates":1})");
  EXPECT_EQ(uploads(), 1u);
  // The skip adds no second history row, and the first one still belongs to the folder under its
  // old id.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sync_history WHERE folder_config_id = '" + again + "'"), 1);

  // With clearHistory the rows go, and the document is new again.
  ASSERT_TRUE(call("remove_folder", Json{{"folderId", again}, {"clearHistory", true}}).ok);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sync_history"), 0);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM folder_configs"), 0);
  auto third = add_folder(profile, entity, path, {{"watch_mode", "manual"}});
  // With the folder row deleted there is nothing to revive, so the same path gets a new id.
  EXPECT_NE(third, first);
  EXPECT_EQ(sync(third), R"({"processed":1,"posted":0,"queued":1,"errors":0,"skipped_duplicates":0})");
  // The second upload is the proof that clearing the history also forgets the fingerprint.
  EXPECT_EQ(uploads(), 2u);
}

// A parked file waits in offline_queue. Removing its folder must empty that queue and close the
// history row even when the history is kept.
TEST_F(FolderCommands, RemovingWithoutClearingDropsTheParkedFiles) {
  auto [profile, entity] = connect();
  // The failures are recorded before the sync, on the state the dispatcher uses. Three are enough
  // for the sync to park the file instead of sending it.
  for (int i = 0; i < 3; ++i) state->circuit_breaker->record_failure();
  files.write("bill.pdf", "%PDF-1.4 parked bill");
  auto id = add_folder(profile, entity, files.path().string(), {{"watch_mode", "manual"}});
  ASSERT_TRUE(call("sync_folder", Json{{"folderId", id}}).ok);
  // This confirms that the file really was parked. Without it, the empty queue after the removal
  // would prove nothing.
  ASSERT_EQ(query_int(db, "SELECT COUNT(*) FROM offline_queue"), 1);
  ASSERT_TRUE(call("remove_folder", Json{{"folderId", id}, {"clearHistory", false}}).ok);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM offline_queue"), 0);
  // Nothing can send it any more: its row says so.
  EXPECT_EQ(query_text(db, "SELECT status || '|' || error_message FROM sync_history"),
            std::string("error|") + FOLDER_REMOVED_MESSAGE);
}

TEST_F(FolderCommands, PathsAreStoredWithoutATrailingSeparator) {
  auto [profile, entity] = connect();
  const std::string path = files.path().string();
  // The config is given as an object here, and the path ends in two separators; both must be taken
  // off.
  auto a = call("add_folder", Json{{"config", Json{{"profile_id", profile}, {"entity_id", entity},
                                                   {"folder_path", path + "//"}, {"display_name", "Inbox"}}}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value()["folder_path"], path);
  EXPECT_EQ(query_text(db, "SELECT folder_path FROM folder_configs"), path);
  // The spelling with a separator is reduced to the stored path before the check for duplicates,
  // so it is refused.
  EXPECT_EQ(add_folder_error(profile, entity, path + "/"), "This folder is already being watched");
}

// One folder whatever path names it: through a link to it or through "/./" it is refused
// as watched already; and once it is watched through a link, its own path is refused too,
// not brought back as the row it had when it was removed with its history kept.
TEST_F(FolderCommands, AFolderIsOneFolderWhateverPathNamesIt) {
  auto [profile, entity] = connect();
  const auto real = files.path() / "Bills";
  const auto link = files.path() / "link";
  std::filesystem::create_directories(real);
  std::filesystem::create_directory_symlink(real, link);
  const auto id = add_folder(profile, entity, real.string());
  // The three spellings go through the link, through a "/./" in the middle, and through the link
  // with a trailing "/.".
  for (const auto& other : {link.string(), files.path().string() + "/./Bills", link.string() + "/."}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(add_folder_error(profile, entity, other), "This folder is already being watched");
  }
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM folder_configs"), 1);

  // Keeping the history leaves the first row in place as removed. The folder is then added through
  // the link, so its real path could wrongly match that old row.
  ASSERT_TRUE(call("remove_folder", Json{{"folderId", id}, {"clearHistory", false}}).ok);
  add_folder(profile, entity, link.string());
  EXPECT_EQ(add_folder_error(profile, entity, real.string()), "This folder is already being watched");
  // Only rows that are not removed are counted, so this holds whether the second add revived the
  // old row or made a new one.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM folder_configs WHERE removed_at IS NULL"), 1);
}

TEST_F(FolderCommands, PickFolderAnswersThePickersChoice) {
  // With no answer set, the picker's empty result reaches the page as JSON null, not as an error
  // or an empty string.
  EXPECT_EQ(call("pick_folder").json, "null");
  picker->answer_ = "/home/u/Bills";
  EXPECT_EQ(call("pick_folder").json, R"("/home/u/Bills")");
}

TEST(CloudFolders, CandidatesUnderHomeInTableOrder) {
  TempDir home;
  // Existence is what counts here, not being a directory.
  home.write("Dropbox", "a plain file counts");
  std::filesystem::create_directories(home.path() / "Library/Mobile Documents/com~apple~CloudDocs");
  auto found = find_cloud_folders(home.path());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(json_dump(to_json(found[0])),
            R"({"provider":"dropbox","path":")" + (home.path() / "Dropbox").string() + R"(","display_name":"Dropbox"})");
  EXPECT_EQ(found[1].provider, "icloud");
  EXPECT_EQ(found[1].path, (home.path() / "Library/Mobile Documents/com~apple~CloudDocs").string());
  std::filesystem::create_directories(home.path() / "OneDrive");
  // OneDrive is created last but comes second, ahead of iCloud, so the order is that of the table
  // and not of creation. at(1) throws if the entry is missing, where an index would read past the
  // end.
  EXPECT_EQ(find_cloud_folders(home.path()).at(1).display_name, "OneDrive");
}

// The current folder holds two folders with provider names, so a probe with an empty home would
// become a relative path and find them.
TEST(CloudFolders, WithoutHomeNothingIsProbedInTheCurrentFolder) {
  TempDir cwd;
  std::filesystem::create_directories(cwd.path() / "Dropbox");
  std::filesystem::create_directories(cwd.path() / "OneDrive");
  auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  const char* old_home = std::getenv("HOME");
  // The value is copied before unsetenv, because the pointer from getenv may not outlive a change
  // to the environment.
  std::string saved = old_home ? old_home : "";
  unsetenv("HOME");
  auto found = find_cloud_folders(home_dir());
  auto answered = run(detect_cloud_folders());
  // HOME and the current folder belong to the whole process. They are put back before any check,
  // since a failed ASSERT leaves the test at once and later tests would inherit the change.
  if (old_home) setenv("HOME", saved.c_str(), 1);
  std::filesystem::current_path(old_cwd);
  EXPECT_TRUE(found.empty());
  ASSERT_TRUE(answered.ok());
  EXPECT_EQ(json_dump(*answered), "[]");
}

}  // namespace
}  // namespace quorvik::test
