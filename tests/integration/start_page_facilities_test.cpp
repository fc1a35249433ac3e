// The start page's file system, notifications and secret vault, called as the bridge
// calls them: through the facility table, with the page's JSON arguments, on real files.

#include "facilities/facilities.h"
#include "facilities/fs.h"
#include "facilities/notification.h"
#include "facilities/secret_vault.h"
#include "facilities/store.h"
#include "config/permissions.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

namespace quorvik {
namespace {

using test::TempDir;

// The outcome of one call, flattened for comparison: `value` is filled on success and `error` on
// refusal, the other staying at its default. `call` builds it by position, so the order of the
// three fields matters.
struct Answer {
  bool ok = false;
  OrderedJson value;
  std::string error;
};

// One call as a page makes it: looked up by its identifier, run as a task.
Answer call(const FacilityRegistry& registry, std::string_view facility, std::string_view command, Json args) {
  // The handler is found by the joined facility and command name, the same key that the permission
  // set uses further down. An unknown name becomes an ordinary failed answer, so a mistyped
  // command shows up as "not registered" in the comparison and not as a crash.
  const FacilityHandler* handler = registry.find(FacilityRegistry::identifier(facility, command));
  if (!handler) return {false, {}, "not registered"};
  // The handler returns a task that does its work when run, so `test::run` drives it to its end
  // here and the tests can stay sequential.
  auto r = test::run((*handler)(std::move(args)));
  if (!r) return {false, {}, r.error().message};
  return {true, std::move(*r), {}};
}

// Binary mode and a read to the end keep zero bytes and line ends as they are, which the sealed
// vault file needs for exact comparison.
std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncation makes the new bytes the whole file. Without it a shorter damaged case would keep the
// tail of the longer one before it.
void write_bytes(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// --- file system -----------------------------------------------------------------

TEST(FsFacility, EveryCallIsRefusedAndNoFileIsTouched) {
  // The order matters: the files are made before the watches are added and the ledger is read back
  // after the events are checked, since either of those would itself raise the events the test
  // says must not occur.
  TempDir dir;
  auto secret = dir.write("books/ledger.txt", "SECRET-LEDGER-LINE\n");
  auto missing = dir / "books/none.txt";
  auto new_dir = dir / "books/made";
  FacilityRegistry registry;
  register_fs_facility(registry);

  // inotify sees every open, read and listing of the folder and the file.
  int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  // The watch on the folder also reports its direct children, so it covers the missing file and
  // the folder `books/made`, which cannot be watched themselves because they do not exist.
  // IN_CREATE is there for a command that would make one of them.
  ASSERT_GE(inotify_add_watch(in, (dir / "books").c_str(), IN_OPEN | IN_ACCESS | IN_CREATE), 0);
  ASSERT_GE(inotify_add_watch(in, secret.c_str(), IN_OPEN | IN_ACCESS), 0);

  for (std::string_view command : FS_COMMANDS) {
    // This command takes a handle, `rid`, where the others take a path, so it has a refusal text
    // of its own, checked after the loop.
    if (command == "read_text_file_lines_next") continue;
    // An existing file, a missing file, a missing folder and an existing folder: each command
    // meets all four kinds, including those that make no sense for it.
    for (const auto& path : {secret, missing, new_dir, dir.path() / "books"}) {
      auto a = call(registry, FS_FACILITY, command, Json{{"path", path.string()}});
      ASSERT_FALSE(a.ok) << command;
      // The same refusal whether the path exists or not: nothing tells them apart.
      EXPECT_EQ(a.error, fs_scope_refusal(path.string())) << command;
      EXPECT_EQ(a.error.find("SECRET"), std::string::npos);
    }
  }
  EXPECT_EQ(call(registry, FS_FACILITY, "read_text_file_lines_next", Json{{"rid", 1}}).error,
            "File handle 1 is outside the file-system scope");
  // Malformed arguments are reported as such and not as a scope refusal: an absent key and a key
  // of the wrong type each have their own wording.
  EXPECT_EQ(call(registry, FS_FACILITY, "read_text_file", Json::object()).error,
            "command plugin:fs|read_text_file missing required key path");
  EXPECT_EQ(call(registry, FS_FACILITY, "read_text_file", Json{{"path", 5}}).error,
            "invalid args `path` for command `plugin:fs|read_text_file`: invalid type: integer `5`, expected a string");

  // Asking whether a path exists does not open it, so this check adds no event to the queue read
  // below.
  EXPECT_FALSE(std::filesystem::exists(new_dir));
  char events[4096];
  // The descriptor is non-blocking, so an empty queue makes `read` return -1 at once. With a
  // blocking one the test would hang exactly when it ought to pass.
  EXPECT_LT(::read(in, events, sizeof events), 0) << "a file or folder was opened";
  ::close(in);
  EXPECT_EQ(read_bytes(secret), "SECRET-LEDGER-LINE\n");
}

// --- notifications ---------------------------------------------------------------

struct RecordingNotifier : DesktopNotifier {
  // Keeps the calls as text in the order they came, so one comparison covers the ids, the contents
  // and the order together.
  std::vector<std::string> log;
  void show(const std::string& id, const std::string& title, const std::string& body) override {
    log.push_back("show " + id + " " + title + "|" + body);
  }
  void withdraw(const std::string& id) override { log.push_back("withdraw " + id); }
};

// The facility gives the desktop ids of the form `page-N` and keeps its own list of what is shown.
// The test follows that list through automatic ids, a replacement, a withdrawal and calls that are
// refused.
TEST(NotificationFacility, ShowsReplacesAndWithdraws) {
  auto notifier = std::make_shared<RecordingNotifier>();
  FacilityRegistry registry;
  register_notification_facility(registry, std::make_shared<NotificationFacility>(notifier));
  // Commands without arguments get an empty object, not null, so that a missing key is what the
  // handler finds.
  auto ask = [&](std::string_view command, Json args = Json::object()) {
    return call(registry, NOTIFICATION_FACILITY, command, std::move(args));
  };

  EXPECT_EQ(ask("is_permission_granted").value, true);
  for (auto command : {"request_permission", "permission_state", "check_permissions"})
    EXPECT_EQ(ask(command).value, "granted") << command;

  EXPECT_TRUE(ask("notify", {{"options", {{"title", "Sync finished"}, {"body", "3 files"}}}}).ok);
  // The page picks the number 40 itself here, and the body is left out, which shows as an empty
  // string after the bar.
  EXPECT_TRUE(ask("show", {{"options", {{"title", "Review"}, {"id", 40}}}}).ok);
  // "A" has no id and gets 41, one past the 40 the page chose, although the last automatic number
  // was 1. "B" names 40 again and so replaces "Review" instead of adding a fourth notification.
  EXPECT_TRUE(ask("batch", {{"notifications", {{{"title", "A"}}, {{"title", "B"}, {"id", 40}, {"body", "again"}}}}}).ok);
  EXPECT_EQ(notifier->log, (std::vector<std::string>{"show page-1 Sync finished|3 files", "show page-40 Review|",
                                                     "show page-41 A|", "show page-40 B|again"}));
  // The list comes in order of id, not of showing: 1, 40, 41. Number 40 carries the contents of
  // "B", and the missing body of "A" is an empty string, not null.
  EXPECT_EQ(json_dump(ask("get_active").value),
            R"([{"id":1,"title":"Sync finished","body":"3 files"},{"id":40,"title":"B","body":"again"},)"
            R"({"id":41,"title":"A","body":""}])");

  notifier->log.clear();
  // Number 999 was never shown. It is passed over without an error and without a withdrawal, so
  // the log below holds the one line for 40.
  EXPECT_TRUE(ask("remove_active", {{"notifications", {40, 999}}}).ok);
  EXPECT_TRUE(ask("cancel", {{"notifications", {1}}}).ok);  // nothing is pending
  EXPECT_EQ(notifier->log, (std::vector<std::string>{"withdraw page-40"}));
  // Three were active and 40 was removed, so 1 and 41 remain. Cancelling 1 did not take it off the
  // screen.
  EXPECT_EQ(ask("get_active").value.size(), 2u);
  EXPECT_EQ(ask("get_pending").value, OrderedJson::array());
  EXPECT_EQ(ask("list_channels").value, OrderedJson::array());

  // The cases pair a command and its arguments with the exact text the page receives. Some fail on
  // their arguments, and the last two are commands that are registered but answer that the desktop
  // does not support them.
  struct Refusal {
    const char* command;
    Json args;
    const char* error;
  } refusals[] = {
      {"notify", Json::object(), "command plugin:notification|notify missing required key options"},
      {"notify", {{"options", {{"body", "no title"}}}}, "command plugin:notification|notify missing required key title"},
      {"show", {{"options", {{"title", true}}}},
       "invalid args `title` for command `plugin:notification|show`: invalid type: boolean `true`, expected a string"},
      {"remove_active", {{"notifications", {"1"}}},
       "invalid args `notifications` for command `plugin:notification|remove_active`: invalid type: string \"1\", "
       "expected i64"},
      {"create_channel", {{"id", "c"}}, "Notification channels are not supported on this desktop"},
      {"register_listener", Json::object(), "Notification actions are not supported on this desktop"},
  };
  // Cleared so that the empty log after the loop proves that no refused call reached the notifier.
  notifier->log.clear();
  for (auto& r : refusals) EXPECT_EQ(ask(r.command, r.args).error, r.error) << r.command;
  EXPECT_TRUE(notifier->log.empty());
}

// --- secret vault ----------------------------------------------------------------

class SecretVault : public ::testing::Test {
 protected:
  // Member order matters: `data` is built from `dir`, and members are destroyed in reverse, so the
  // registry with its handlers goes before the pool they were registered with, and the folder goes
  // last.
  TempDir dir;
  std::filesystem::path data = dir / "data";  // made by the first save
  asio::thread_pool pool{2};
  FacilityRegistry registry;

  void SetUp() override { register_secret_vault_facility(registry, std::make_shared<SecretVaultFacility>(data), pool); }

  Answer ask(std::string_view command, Json args) { return call(registry, VAULT_FACILITY, command, std::move(args)); }
  // For steps that must succeed. It returns a value, so it can use EXPECT but not ASSERT: after a
  // failure the test goes on with a null value, and the first reported error is the one to look
  // at.
  OrderedJson ok(std::string_view command, Json args) {
    auto a = ask(command, std::move(args));
    EXPECT_TRUE(a.ok) << command << ": " << a.error;
    return a.value;
  }
  std::filesystem::path file() const { return data / VAULT_FILE; }
};

// Records are held in memory under the handle that `initialize` returns, and `save` seals them
// into one file. The test follows them through a replacement, a save, a second facility that
// shares nothing but the folder, and a second save.
TEST_F(SecretVault, RecordsSurviveSaveAndTheNextRunSealedOnDisk) {
  auto rid = ok("initialize", {{"password", "correct horse"}});
  // The 0 and 255 at the end are the limits of a byte. A value treated as text would be cut or
  // altered at one of them.
  ok("insert_record", {{"rid", rid}, {"key", "api-key"}, {"value", {115, 107, 45, 0, 255}}});
  ok("insert_record", {{"rid", rid}, {"key", "note"}, {"value", {1}}});
  ok("insert_record", {{"rid", rid}, {"key", "note"}, {"value", {2, 3}}});  // replaced
  EXPECT_EQ(ok("list_records", {{"rid", rid}}), OrderedJson::array({"api-key", "note"}));
  EXPECT_FALSE(std::filesystem::exists(file())) << "nothing is written before save";
  ok("save", {{"rid", rid}});

  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask keeps the permission bits: the owner may read and write, and group and others get
  // nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto sealed = read_bytes(file());
  EXPECT_EQ(sealed.substr(0, 8), "QVKVAULT");
  for (std::string_view clear : {"api-key", "note", "sk-", "c2stAP8"})  // names, bytes, their Base64
    EXPECT_EQ(sealed.find(clear), std::string::npos) << clear;

  // The next run: another facility over the same folder.
  FacilityRegistry next;
  register_secret_vault_facility(next, std::make_shared<SecretVaultFacility>(data), pool);
  auto again = call(next, VAULT_FACILITY, "load", Json{{"password", "correct horse"}});
  ASSERT_TRUE(again.ok) << again.error;
  // The handle used is the one the second facility returned. Handles belong to the facility that
  // gave them out, so `rid` from above is not used here.
  EXPECT_EQ(call(next, VAULT_FACILITY, "get_store_record", Json{{"rid", again.value}, {"key", "api-key"}}).value,
            OrderedJson::array({115, 107, 45, 0, 255}));
  EXPECT_EQ(call(next, VAULT_FACILITY, "get_store_record", Json{{"rid", again.value}, {"key", "note"}}).value,
            OrderedJson::array({2, 3}));
  EXPECT_EQ(call(next, VAULT_FACILITY, "get_store_record", Json{{"rid", again.value}, {"key", "none"}}).value,
            nullptr);

  // initialize with the password opens what is there rather than starting over.
  auto reopened = ok("initialize", {{"password", "correct horse"}});
  ok("remove_record", {{"rid", reopened}, {"key", "api-key"}});
  ok("save", {{"rid", reopened}});
  EXPECT_EQ(ok("list_records", {{"rid", ok("load", {{"password", "correct horse"}})}}), OrderedJson::array({"note"}));
  // Bytes 12 to 35 of the file hold the nonce. Sealing two different contents under one password
  // with the same nonce would weaken both, so it must differ from the one in the first save.
  EXPECT_NE(read_bytes(file()).substr(12, 24), sealed.substr(12, 24)) << "every save takes a fresh nonce";
}

// Wrong passwords that differ in case, by a trailing space or by being empty get the same refusal,
// so the password is neither trimmed nor folded. `initialize` is tried too, because it is the
// command that could otherwise replace the file.
TEST_F(SecretVault, AnotherPasswordCannotOpenOrOverwriteIt) {
  auto rid = ok("initialize", {{"password", "right"}});
  ok("insert_record", {{"rid", rid}, {"key", "k"}, {"value", {9}}});
  ok("save", {{"rid", rid}});
  auto before = read_bytes(file());
  for (auto command : {"load", "initialize"}) {
    for (auto password : {"wrong", "Right", "right ", ""})
      EXPECT_EQ(ask(command, {{"password", password}}).error, "Wrong password for the secret vault")
          << command << " " << password;
  }
  EXPECT_EQ(read_bytes(file()), before);
}

// Each case is a whole file derived from one good vault, and each must name its own cause. The
// cases also fix the order of the checks: the mark at the start, the format, the lengths, then the
// checksum.
TEST_F(SecretVault, DamagedAndNewerFilesAreRefusedWithTheirCause) {
  auto rid = ok("initialize", {{"password", "pw"}});
  ok("insert_record", {{"rid", rid}, {"key", "k"}, {"value", {1, 2, 3}}});
  ok("save", {{"rid", rid}});
  const std::string good = read_bytes(file());

  // Works on a copy and flips the lowest bit of one byte, so the length stays right and the
  // checksum is what has to notice. Position 20 lies in the nonce (12 to 35), and position 60 lies
  // in the sealed part.
  auto flipped = [&](std::size_t at) {
    std::string b = good;
    b[at] = static_cast<char>(b[at] ^ 0x01);
    return b;
  };
  std::string newer = good;
  // Byte 8, right after the eight-byte mark, holds the format number. The checksum is not redone,
  // yet the expected error speaks of the version, so the format must be looked at before the
  // checksum.
  newer[8] = 2;
  struct Case {
    std::string name, bytes, error;
  } cases[] = {
      {"empty", "", "The secret vault file is damaged: it is not a vault file"},
      {"other file", "{\"serverUrl\":\"x\"}", "The secret vault file is damaged: it is not a vault file"},
      {"cut short", good.substr(0, good.size() - 10), "The secret vault file is damaged: its length does not match its header"},
      {"header only", good.substr(0, 30), "The secret vault file is damaged: it is cut short"},
      {"sealed byte", flipped(60), "The secret vault file is damaged: its checksum does not match"},
      {"nonce byte", flipped(20), "The secret vault file is damaged: its checksum does not match"},
      {"checksum byte", flipped(good.size() - 1), "The secret vault file is damaged: its checksum does not match"},
      {"longer", good + "x", "The secret vault file is damaged: its length does not match its header"},
      {"newer format", newer,
       "The secret vault file was written by a newer version of Quorvik Desktop (format 2; this version reads format 1)"},
  };
  for (auto& c : cases) {
    write_bytes(file(), c.bytes);
    EXPECT_EQ(ask("load", {{"password", "pw"}}).error, c.error) << c.name;
    EXPECT_EQ(ask("initialize", {{"password", "pw"}}).error, c.error) << c.name << ": initialize never starts over";
    // A refusal must leave the file byte for byte as it was, so that a newer build could still
    // open it.
    EXPECT_EQ(read_bytes(file()), c.bytes) << c.name;
  }
  // The good bytes open again after all those refusals, so a failed load leaves nothing behind in
  // the facility that would spoil the next one.
  write_bytes(file(), good);
  EXPECT_TRUE(ask("load", {{"password", "pw"}}).ok);
}

// A vault written by an earlier build, kept in the tree: every later build must open it.
TEST_F(SecretVault, OpensTheFormatOneFileOfAnEarlierBuild) {
  // The data folder is otherwise made by the first save, and `copy_file` does not create missing
  // folders.
  std::filesystem::create_directories(data);
  std::filesystem::copy_file(std::filesystem::path(QUORVIK_FIXTURES_DIR) / "vault/format1.bin", file());
  // The password ends in a letter outside ASCII, so the way it becomes bytes has to stay the same
  // across builds as well, not just the file layout.
  auto rid = ok("load", {{"password", "fixture password \u00e9"}});
  EXPECT_EQ(ok("list_records", {{"rid", rid}}), OrderedJson::array({"api-key", "empty"}));
  EXPECT_EQ(ok("get_store_record", {{"rid", rid}, {"key", "api-key"}}), OrderedJson::array({115, 107, 45, 49}));
  // A record with no bytes is an empty array, whereas a key that does not exist gives null.
  EXPECT_EQ(ok("get_store_record", {{"rid", rid}, {"key", "empty"}}), OrderedJson::array());
}

TEST_F(SecretVault, LoadDestroyHandlesAndArguments) {
  EXPECT_EQ(ask("load", {{"password", "pw"}}).error, "No secret vault has been saved");
  auto rid = ok("initialize", {{"password", "pw"}});
  // Saving a vault without records still writes a file, which is what lets the next `load`
  // succeed.
  ok("save", {{"rid", rid}});
  auto other = ok("load", {{"password", "pw"}});
  // `destroy` is called through one handle but removes the file and closes the vault for both:
  // `other`, opened by a separate `load`, is unknown afterwards too.
  ok("destroy", {{"rid", rid}});
  EXPECT_FALSE(std::filesystem::exists(file()));
  for (auto& handle : {rid, other})
    EXPECT_EQ(ask("list_records", {{"rid", handle}}).error, "The secret vault is not open (unknown handle)");
  EXPECT_EQ(ask("load", {{"password", "pw"}}).error, "No secret vault has been saved");

  // The cases below copy `rid` as they are built, so the vault must be open again before them.
  // With a dead handle the error could be about the handle and not about the argument under test.
  rid = ok("initialize", {{"password", "pw"}});
  struct Case {
    const char* command;
    Json args;
    const char* error;
  } cases[] = {
      {"initialize", Json::object(), "command plugin:vault|initialize missing required key password"},
      {"save", Json::object(), "command plugin:vault|save missing required key rid"},
      {"insert_record", {{"rid", rid}, {"key", "k"}, {"value", {1, 256}}},
       "invalid args `value` for command `plugin:vault|insert_record`: invalid value: integer `256`, expected u8"},
      {"insert_record", {{"rid", rid}, {"key", "k"}, {"value", {-1}}},
       "invalid args `value` for command `plugin:vault|insert_record`: invalid value: integer `-1`, expected u8"},
      {"insert_record", {{"rid", rid}, {"key", "k"}, {"value", "secret"}},
       "invalid args `value` for command `plugin:vault|insert_record`: invalid type: string \"secret\", expected a "
       "sequence"},
      {"get_store_record", {{"rid", rid}, {"key", 3}},
       "invalid args `key` for command `plugin:vault|get_store_record`: invalid type: integer `3`, expected a string"},
  };
  for (auto& c : cases) EXPECT_EQ(ask(c.command, c.args).error, c.error) << c.command;
  // In `{1, 256}` the first byte was valid, yet no record "k" exists: the whole value is checked
  // before anything is stored.
  EXPECT_EQ(ok("list_records", {{"rid", rid}}), OrderedJson::array());
}

// --- what the grants name is what is served --------------------------------------

TEST(StartPageFacilities, EveryGrantedCommandIsServedAndNothingElse) {
  // Compares two lists kept in different places, the permission set and the facility table. A
  // command granted but not registered would fail on the page, and one registered but not granted
  // could not be reached.
  TempDir dir;
  asio::thread_pool pool(1);
  FacilityRegistry registry;
  register_fs_facility(registry);
  register_notification_facility(registry, std::make_shared<NotificationFacility>(std::make_shared<RecordingNotifier>()));
  register_secret_vault_facility(registry, std::make_shared<SecretVaultFacility>(dir.path()), pool);

  auto perms = build_permission_set("https://app.quorvik.com", "http://localhost:3002");
  std::map<std::string, int> granted;
  for (const auto& [id, grants] : perms.allowed) {
    for (std::string_view facility : {FS_FACILITY, NOTIFICATION_FACILITY, VAULT_FACILITY}) {
      // With an empty command this gives the beginning that all ids of one facility share, which
      // sorts the grants by facility.
      std::string prefix = FacilityRegistry::identifier(facility, "");
      if (!id.starts_with(prefix)) continue;
      // Counted before the scope entries are told apart, so the totals below include them.
      ++granted[std::string(facility)];
      bool scope_entry = id.find("|scope-") != std::string::npos;
      // Checks both ways: a command must have a handler, and a scope entry, which describes reach
      // and not an action, must have none.
      EXPECT_EQ(registry.find(id) != nullptr, !scope_entry) << id;
    }
  }
  // Exact totals, 34 in all, so a grant added or dropped by accident fails here even when its
  // command is registered.
  EXPECT_EQ(granted, (std::map<std::string, int>{{"fs", 10}, {"notification", 16}, {"vault", 8}}));
  for (auto c : NOTIFICATION_COMMANDS) EXPECT_TRUE(perms.allowed.count(FacilityRegistry::identifier("notification", c)));
  for (auto c : FS_COMMANDS) EXPECT_TRUE(perms.allowed.count(FacilityRegistry::identifier("fs", c)));
  for (auto c : VAULT_COMMANDS) EXPECT_TRUE(perms.allowed.count(FacilityRegistry::identifier("vault", c)));
}

}  // namespace
}  // namespace quorvik
