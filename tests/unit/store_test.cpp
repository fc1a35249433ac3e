/*
 * Checks a key-value store that keeps its values in JSON files, from its command interface down to
 * the bytes on disk. In StoreFacility, load turns a path into a handle, the rid, which get, set
 * and save then need; set changes memory only, and save writes the file. read_saved_server_url and
 * SavedServerUrl look at the settings file without a handle, so the tests use them to see what has
 * really reached the disk. The tests work in temporary folders of their own, so no file passes
 * from one to the next.
 */
#include "facilities/store.h"

#include "facilities/facilities.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <fstream>
#include <thread>

namespace quorvik {
namespace {

// A failed command is recorded without ending the test: the caller gets a null Json and goes on,
// so later expectations may fail as a consequence of the first one. Tests that expect a refusal
// use store.call directly.
Json call_ok(StoreFacility& store, std::string_view command, const Json& args) {
  auto r = store.call(command, args);
  EXPECT_TRUE(r.ok()) << command << ": " << (r.ok() ? "" : r.error().full_text());
  return r.ok() ? *r : Json();
}

TEST(StoreTest, ValuesSurviveSaveAndReload) {
  test::TempDir dir;
  const auto data = dir.path() / "data";  // created by the first save
  {
    // The first facility lives only in this block. Once it is gone, next_run below has nothing but
    // the file to read from, which proves the values came from disk.
    StoreFacility page(data);
    Json rid = call_ok(page, "load", {{"path", SHELL_SETTINGS_FILE}});
    // get answers with a pair, the value and whether the key was found. A missing key gives [null,
    // false], which is an answer and not an error.
    EXPECT_EQ(call_ok(page, "get", {{"rid", rid}, {"key", SERVER_URL_KEY}}), Json::array({nullptr, false}));
    EXPECT_EQ(call_ok(page, "load", {{"path", SHELL_SETTINGS_FILE}}), rid) << "one handle per file";
    call_ok(page, "set", {{"rid", rid}, {"key", SERVER_URL_KEY}, {"value", "http://127.0.0.1:3002"}});
    // A value may be any JSON, not only text: this nested object has to come back with its
    // structure after the reload.
    call_ok(page, "set", {{"rid", rid}, {"key", "other"}, {"value", {{"n", 1}}}});
    EXPECT_FALSE(read_saved_server_url(data)) << "nothing reaches the disk before save";
    call_ok(page, "save", {{"rid", rid}});
  }
  EXPECT_EQ(read_saved_server_url(data), "http://127.0.0.1:3002");

  StoreFacility next_run(data);
  Json rid = call_ok(next_run, "load", {{"path", SHELL_SETTINGS_FILE}});
  EXPECT_EQ(call_ok(next_run, "get", {{"rid", rid}, {"key", SERVER_URL_KEY}}),
            Json::array({"http://127.0.0.1:3002", true}));
  EXPECT_EQ(call_ok(next_run, "get", {{"rid", rid}, {"key", "other"}}), Json::array({{{"n", 1}}, true}));
  // The mask keeps just the permission bits before the comparison. The saved file must be readable
  // and writable by its owner and closed to group and others, mode 0600.
  EXPECT_EQ(std::filesystem::status(data / SHELL_SETTINGS_FILE).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The four contents are an object cut off in the middle, valid JSON that is an array, an empty
// file, and bytes that are not UTF-8. All are treated alike: load succeeds with no keys, and a log
// line tells of the loss.
TEST(StoreTest, CorruptFileIsLoggedAndReadAsEmpty) {
  for (std::string content : {"{\"serverUrl\": \"https://a.example", "[\"serverUrl\"]", "", "\xff\xfe"}) {
    test::TempDir dir;
    dir.write(SHELL_SETTINGS_FILE, content);
    test::LogCapture log;
    StoreFacility page(dir.path());
    auto rid = page.call("load", {{"path", SHELL_SETTINGS_FILE}});
    ASSERT_TRUE(rid.ok()) << content;
    EXPECT_EQ(call_ok(page, "get", {{"rid", *rid}, {"key", SERVER_URL_KEY}}), Json::array({nullptr, false}));
    EXPECT_TRUE(log.contains("not a JSON object")) << content;
    EXPECT_FALSE(read_saved_server_url(dir.path()));
    // Saving replaces the corrupt file with a sound one.
    call_ok(page, "set", {{"rid", *rid}, {"key", SERVER_URL_KEY}, {"value", "https://b.example"}});
    call_ok(page, "save", {{"rid", *rid}});
    EXPECT_EQ(read_saved_server_url(dir.path()), "https://b.example");
  }
}

// A path that cannot be read as a file is an error, unlike a corrupt file, which loads as empty.
TEST(StoreTest, UnreadableFileFailsToLoad) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / SHELL_SETTINGS_FILE);  // a folder in its place
  StoreFacility page(dir.path());
  auto rid = page.call("load", {{"path", SHELL_SETTINGS_FILE}});
  ASSERT_FALSE(rid.ok());
  EXPECT_EQ(rid.error().message, "Failed to load store");
}

// An empty string, null, a number and a missing key all read as no address, so a caller that gets
// a value can count on non-empty text.
TEST(StoreTest, SavedServerAddressCountsOnlyWhenNonEmptyText) {
  struct Case {
    const char* content;
    std::optional<std::string> expected;
  };
  for (const auto& c : std::vector<Case>{{R"({"serverUrl":"https://a.example"})", "https://a.example"},
                                         {R"({"serverUrl":""})", std::nullopt},
                                         {R"({"serverUrl":null})", std::nullopt},
                                         {R"({"serverUrl":42})", std::nullopt},
                                         {R"({})", std::nullopt}}) {
    test::TempDir dir;
    dir.write(SHELL_SETTINGS_FILE, c.content);
    EXPECT_EQ(read_saved_server_url(dir.path()), c.expected) << c.content;
  }
  test::TempDir empty;
  EXPECT_FALSE(read_saved_server_url(empty.path())) << "no file";
}

TEST(StoreTest, PathsOutsideTheDataFolderAreRefused) {
  test::TempDir dir;
  const auto data = dir.path() / "data";
  StoreFacility page(data);
  // What counts is where the path ends up, not whether it holds dots. "a/../../x.json" climbs one
  // level above the data folder, and "sub/.." comes back to the folder itself, which is no file.
  // "sub/../inside.json" below stays inside and is accepted.
  for (const char* path : {"../shell-settings.json", "/etc/passwd", "a/../../x.json", "", ".", "sub/.."}) {
    auto r = page.call("load", {{"path", path}});
    EXPECT_FALSE(r.ok()) << path;
  }
  EXPECT_TRUE(page.call("load", {{"path", "sub/../inside.json"}}).ok());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "shell-settings.json"));
}

TEST(StoreTest, HandlesAndArgumentsAreChecked) {
  test::TempDir dir;
  StoreFacility page(dir.path());
  // Nothing has been loaded yet, so no handle 7 exists.
  EXPECT_FALSE(page.call("get", {{"rid", 7}, {"key", SERVER_URL_KEY}}).ok());
  EXPECT_FALSE(page.call("load", {{"path", 3}}).ok());
  Json rid = call_ok(page, "load", {{"path", SHELL_SETTINGS_FILE}});
  EXPECT_FALSE(page.call("get", {{"rid", rid}}).ok());
  // Arguments must be an object with named members; an array is refused even for a command that
  // needs only the rid.
  EXPECT_FALSE(page.call("save", Json::array()).ok());
}

// The page reaches the store through the bridge's facility table, off the runtime threads.
TEST(StoreTest, RegisteredCommandsAnswerThroughTheFacilityTable) {
  test::TempDir dir;
  FacilityRegistry registry;
  register_store_facility(registry, std::make_shared<StoreFacility>(dir.path()),
                          test::test_runtime().blocking_pool());
  auto call = [&](const char* id, Json args) {
    const FacilityHandler* handler = registry.find(id);
    EXPECT_NE(handler, nullptr) << id;
    return test::run((*handler)(std::move(args)));
  };
  auto rid = call("plugin:store|load", {{"path", SHELL_SETTINGS_FILE}});
  ASSERT_TRUE(rid.ok());
  ASSERT_TRUE(call("plugin:store|set", {{"rid", *rid}, {"key", SERVER_URL_KEY}, {"value", "https://c.example"}}).ok());
  ASSERT_TRUE(call("plugin:store|save", {{"rid", *rid}}).ok());
  auto got = call("plugin:store|get", {{"rid", *rid}, {"key", SERVER_URL_KEY}});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, Json::array({"https://c.example", true}));
  // A refusal passes through the table as an error result, just as a direct call would give it.
  auto refused = call("plugin:store|load", {{"path", "../x.json"}});
  EXPECT_FALSE(refused.ok());
  // Only registered commands can be found; an unknown id gives a null handler.
  EXPECT_EQ(registry.find("plugin:store|clear"), nullptr);
}

// Readers of the file (the bridge, another process) must never see a half-written
// file while the page saves.
TEST(StoreTest, SaveIsAtomicForConcurrentReaders) {
  test::TempDir dir;
  auto store = KeyValueStore::open(dir.path() / SHELL_SETTINGS_FILE);
  ASSERT_TRUE(store.ok());
  (*store)->set("pad", std::string(200'000, 'x'));
  // The first save comes before the reader starts. Without it the reader could find no file, read
  // an empty text and count that as torn.
  ASSERT_TRUE((*store)->save().ok());

  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      std::ifstream in(dir.path() / SHELL_SETTINGS_FILE, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      // With exceptions switched off, a text that fails to parse yields a discarded value, which
      // is not an object. So a cut-off or empty file is counted here and does not throw in the
      // reader thread.
      if (!Json::parse(text, nullptr, false).is_object()) ++torn;
      ++reads;
    }
  });
  for (int i = 0; i < 60; ++i) {
    (*store)->set(SERVER_URL_KEY, "https://host" + std::to_string(i) + ".example");
    ASSERT_TRUE((*store)->save().ok());
  }
  while (reads < 20) std::this_thread::yield();
  // The flag must be set before the join, since the reader loops until it sees it.
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(read_saved_server_url(dir.path()), "https://host59.example");
  // No temporary file is left beside the store.
  int files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1);
}

TEST(StoreTest, FailedSaveIsReportedAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  // Opening succeeds although "sub" does not exist yet; the save below creates it.
  auto store = KeyValueStore::open(dir.path() / "sub" / SHELL_SETTINGS_FILE);
  ASSERT_TRUE(store.ok());
  (*store)->set(SERVER_URL_KEY, "https://old.example");
  ASSERT_TRUE((*store)->save().ok());
  // A folder where the file should go makes the final rename fail.
  auto other = KeyValueStore::open(dir.path() / "sub" / "blocked.json");
  ASSERT_TRUE(other.ok());
  // The folder is made after the open, so that the open finds nothing in the way and the failure
  // falls on the save.
  std::filesystem::create_directories(dir.path() / "sub" / "blocked.json" / "x");
  auto saved = (*other)->save();
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message, "Failed to save store");
  EXPECT_EQ(read_saved_server_url(dir.path() / "sub"), "https://old.example");
  int files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path() / "sub")) ++files;
  EXPECT_EQ(files, 2);  // the store file and the blocking folder
}


// The bridge asks for the saved address at every call: the file is read again only after
// it changed, whichever way it was changed.
TEST(StoreTest, SavedServerAddressIsReadAgainOnlyWhenTheFileChanged) {
  test::TempDir dir;
  SavedServerUrl saved(dir.path());
  EXPECT_EQ(saved.get(), std::nullopt) << "no file yet";
  EXPECT_EQ(saved.get(), std::nullopt);
  // Two calls made one read: the absence of the file is remembered like a value.
  EXPECT_EQ(saved.reads(), 1u);

  const auto file = dir.path() / SHELL_SETTINGS_FILE;
  struct Step {
    const char* how;
    std::function<void()> change;
    std::optional<std::string> expected;
  };
  // The order matters, as one SavedServerUrl goes through all the steps and each starts from the
  // file the previous one left.
  const std::vector<Step> steps = {
      {"created", [&] { dir.write(SHELL_SETTINGS_FILE, R"({"serverUrl":"https://a.example"})"); }, "https://a.example"},
      {"replaced by a rename", [&] { ASSERT_TRUE(write_file_atomic(file, R"({"serverUrl":"https://b.example"})")); },
       "https://b.example"},
      {"rewritten in place, same size", [&] {
         // The new address is as long as the old one, so the file size alone cannot reveal this
         // change. The temporary stream closes at the end of the statement, which puts the text in
         // the file before the next get.
         std::ofstream(file, std::ios::binary | std::ios::trunc) << R"({"serverUrl":"https://c.example"})";
       }, "https://c.example"},
      {"rewritten in place, longer", [&] {
         std::ofstream(file, std::ios::binary | std::ios::trunc) << R"({"serverUrl":"https://longer.example"})";
       }, "https://longer.example"},
      {"made corrupt", [&] { ASSERT_TRUE(write_file_atomic(file, "{\"serverUrl\":")); }, std::nullopt},
      {"removed", [&] { std::filesystem::remove(file); }, std::nullopt},
  };
  for (const auto& step : steps) {
    step.change();
    // Two calls, one read: the kept value answers the second.
    const auto before = saved.reads();
    EXPECT_EQ(saved.get(), step.expected) << step.how;
    EXPECT_EQ(saved.get(), step.expected) << step.how;
    // The count matters most for "removed": the corrupt file before it already gave no address, so
    // only the extra read shows that the removal was noticed.
    EXPECT_EQ(saved.reads(), before + 1) << step.how;
  }
}

TEST(StoreTest, OversizedStoreFileIsRefusedUnread) {
  const std::string head = R"({"serverUrl":"https://a.example","pad":")";
  const std::string tail = "\"}";
  struct Case {
    size_t size;
    bool accepted;
  };
  // The limit is inclusive: a file of exactly MAX_STORE_FILE_BYTES is accepted and one byte more
  // is refused.
  for (const auto& c : std::vector<Case>{{MAX_STORE_FILE_BYTES, true}, {MAX_STORE_FILE_BYTES + 1, false},
                                         {32u << 20, false}}) {
    test::TempDir dir;
    // The padding brings the file to exactly c.size bytes: head has 40 and tail 2, so it takes
    // c.size - 42. The result is well-formed JSON at all three sizes, which leaves size as the
    // only ground for refusal.
    dir.write(SHELL_SETTINGS_FILE, head + std::string(c.size - head.size() - tail.size(), 'x') + tail);
    SavedServerUrl saved(dir.path());
    EXPECT_EQ(saved.get(), c.accepted ? std::optional<std::string>("https://a.example") : std::nullopt) << c.size;
    EXPECT_EQ(read_saved_server_url(dir.path()).has_value(), c.accepted) << c.size;
    StoreFacility page(dir.path());
    auto rid = page.call("load", {{"path", SHELL_SETTINGS_FILE}});
    ASSERT_EQ(rid.ok(), c.accepted) << c.size;
    if (!c.accepted) {
      EXPECT_EQ(rid.error().message, "Failed to load store");
      // The outer message is the same as for an unreadable file; the size limit is named only in
      // the cause.
      ASSERT_TRUE(rid.error().cause);
      EXPECT_NE(rid.error().cause->message.find("larger than"), std::string::npos) << rid.error().cause->message;
    }
  }
}

}  // namespace
}  // namespace quorvik
