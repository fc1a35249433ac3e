#include "facilities/updater.h"

#include "facilities/facilities.h"

#include "support/test_support.h"
#include "util/encoding.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>

namespace quorvik {
namespace {
namespace fs = std::filesystem;

// A key pair made by Debian's minisign, as a release would be signed.
struct SigningKey {
  fs::path pub, sec;
  std::string setting;  // Base64 of the public-key file, the form the program carries

  SigningKey(const test::TempDir& dir, const std::string& name)
      : pub(dir / (name + ".pub")), sec(dir / (name + ".key")) {
    std::string cmd = "minisign -G -W -f -p '" + pub.string() + "' -s '" + sec.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "minisign -G";
    setting = base64_encode(as_bytes(test::read_file(pub)));
    while (!setting.empty() && setting.back() == '=') setting.pop_back();
  }

  // The signature file of `package`; the trusted comment as minisign writes it by default.
  std::string sign(const fs::path& package, const std::string& trusted = "timestamp:1\tfile:quorvik_desktop") const {
    fs::path sig = package.string() + ".minisig";
    std::string cmd = "minisign -S -s '" + sec.string() + "' -m '" + package.string() + "' -t '" + trusted +
                      "' -x '" + sig.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "minisign -S";
    return test::read_file(sig);
  }
};

// Serves the feed and the package on 127.0.0.1 over plain http. The test sets what is
// served while the server's threads read it, so both go through one lock.
class FeedServer {
 public:
  FeedServer() {
    server_.Get("/dl/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      ++feed_requests;
      res.set_content(feed(), "application/json");
    });
    server_.Get("/dl/quorvik_desktop", [this](const httplib::Request&, httplib::Response& res) {
      ++package_requests;
      res.set_content(package(), "application/octet-stream");
    });
    server_.set_keep_alive_max_count(1);  // no idle connection holds up stop()
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~FeedServer() {
    server_.stop();
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void offer(const std::string& version, const std::string& signature_file) {
    Json platforms = {{"linux-x86_64",
                       {{"url", origin() + "/dl/quorvik_desktop"},
                        {"signature", base64_encode(as_bytes(signature_file))}}}};
    set_feed(Json{{"version", version}, {"notes", "Fixes"}, {"pub_date", "2026-12-01T00:00:00Z"},
                  {"platforms", platforms}}.dump());
  }

  std::string feed() const {
    std::lock_guard lock(m_);
    return feed_;
  }
  void set_feed(std::string feed) {
    std::lock_guard lock(m_);
    feed_ = std::move(feed);
  }
  std::string package() const {
    std::lock_guard lock(m_);
    return package_;
  }
  void set_package(std::string package) {
    std::lock_guard lock(m_);
    package_ = std::move(package);
  }

  std::atomic<int> feed_requests{0}, package_requests{0};

 private:
  mutable std::mutex m_;
  std::string feed_, package_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class RecordingAppControl : public AppControl {
 public:
  void quit(int code) override { codes.push_back(code); }
  // Records the program an install would start, instead of starting it after the tests.
  ProgramStarter starter() {
    return [this](const fs::path& program) -> Result<void> {
      started.push_back(program);
      return {};
    };
  }
  std::vector<int> codes;
  std::vector<fs::path> started;
};

// What check_and_install answers for an update installed, the app asked to quit.
const std::pair<std::string, bool> INSTALLED{"", true};

// A build of the program as far as the updater sees it: it answers --version with
// `version` and otherwise runs `body`.
std::string program_text(const std::string& version, const std::string& body = "echo started\n") {
  return "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'Quorvik Desktop " + version + "'; exit 0; fi\n" + body;
}

class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() : key(dir, "release") { release("2.0.2"); }

  // Writes the package of `text` (a build of `version` by default), serves it and answers
  // its signature.
  std::string release(const std::string& version, const std::string& text = "") {
    std::ofstream(package_file, std::ios::trunc) << (text.empty() ? program_text(version) : text);
    server.set_package(test::read_file(package_file));
    return key.sign(package_file);
  }
  // Checks and installs what the feed offers; the failure's cause with its own causes
  // (or "") and whether
  // the app was asked to quit.
  std::pair<std::string, bool> check_and_install(std::shared_ptr<Updater> updater = nullptr) {
    RecordingAppControl app;
    UpdaterFacility facility(updater ? updater : local_updater(), &app, app.starter());
    auto offered = facility.call("check", Json::object());
    if (!offered.ok()) return {"check: " + offered.error().full_text(), false};
    if (!offered->is_object()) return {"nothing offered", false};
    auto done = facility.call("download_and_install", {{"rid", (*offered)["rid"]}});
    if (!done.ok()) return {done.error().cause ? done.error().cause->full_text() : done.error().message, !app.codes.empty()};
    return {"", !app.codes.empty()};
  }

  UpdaterSettings settings(const std::string& endpoint) const {
    UpdaterSettings s;
    s.endpoints = {endpoint};
    s.pubkey = key.setting;
    s.current_version = "2.0.1";
    s.install_root = dir / "install";
    return s;
  }
  std::shared_ptr<Updater> local_updater() const {
    auto u = std::make_shared<Updater>(settings(server.origin() + "/dl/latest.json"));
    u->allow_plain_http_for_tests();
    return u;
  }
  bool installed_anything() const {
    return fs::exists(dir / "install" / "current") ||
           (fs::exists(dir / "install" / "versions") && !fs::is_empty(dir / "install" / "versions"));
  }

  test::TempDir dir;
  SigningKey key;
  FeedServer server;
  fs::path package_file = dir / "quorvik_desktop";
};

TEST_F(UpdaterTest, NewerSignedVersionInstallsAndStopsTheApp) {
  server.offer("2.0.2", key.sign(package_file));
  RecordingAppControl app;
  UpdaterFacility facility(local_updater(), &app, app.starter());

  auto offered = facility.call("check", Json::object());
  ASSERT_TRUE(offered.ok()) << offered.error().full_text();
  ASSERT_TRUE(offered->is_object());
  EXPECT_EQ((*offered)["version"], "2.0.2");
  EXPECT_EQ((*offered)["currentVersion"], "2.0.1");
  std::vector<std::string> keys;
  for (const auto& item : offered->items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"rid", "version", "currentVersion", "date", "body"}));

  auto done = facility.call("download_and_install", {{"rid", (*offered)["rid"]}});
  ASSERT_TRUE(done.ok()) << done.error().full_text();
  EXPECT_EQ(app.codes, std::vector<int>{0});

  const fs::path program = dir / "install" / "current" / "quorvik_desktop";
  EXPECT_EQ(app.started, std::vector<fs::path>{program}) << "the installed version is started";
  EXPECT_TRUE(fs::is_symlink(dir / "install" / "current"));
  EXPECT_EQ(test::read_file(program), server.package());
  struct stat st{};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_EQ(fs::read_symlink(dir / "install" / "current").parent_path(), "versions")
      << "the link is relative, so the folder can move";

  // A later update switches the link; the earlier version stays beside it.
  server.offer("2.1.0", release("2.1.0"));
  RecordingAppControl app2;
  UpdaterFacility again(local_updater(), &app2, app2.starter());
  auto second = again.call("check", Json::object());
  ASSERT_TRUE(second.ok() && second->is_object());
  ASSERT_TRUE(again.call("download_and_install", {{"rid", (*second)["rid"]}}).ok());
  EXPECT_EQ(test::read_file(program), server.package());
  int versions = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir / "install" / "versions")) ++versions;
  EXPECT_EQ(versions, 2);
}

TEST_F(UpdaterTest, VersionNotNewerIsNotOffered) {
  for (const char* version : {"2.0.1", "2.0.0", "1.9.99", "2.0.1+build.7", "2.0.1-rc.1"}) {
    server.offer(version, key.sign(package_file));
    RecordingAppControl app;
    UpdaterFacility facility(local_updater(), &app, app.starter());
    auto offered = facility.call("check", Json::object());
    ASSERT_TRUE(offered.ok()) << version << ": " << offered.error().full_text();
    EXPECT_TRUE(offered->is_null()) << version;
  }
  EXPECT_FALSE(installed_anything());
}

// A program not started from the install folder runs an older version than the one
// installed there: what is installed counts as well, so the same package is not fetched
// and installed at every start.
TEST_F(UpdaterTest, OfferNotNewerThanTheInstalledVersionIsNoUpdate) {
  server.offer("2.0.2", key.sign(package_file));
  RecordingAppControl first;
  UpdaterFacility install(local_updater(), &first, first.starter());
  auto offered = install.call("check", Json::object());
  ASSERT_TRUE(offered.ok() && offered->is_object());
  ASSERT_TRUE(install.call("download_and_install", {{"rid", (*offered)["rid"]}}).ok());
  EXPECT_EQ(local_updater()->installed_version(), "2.0.2");

  // The next start, still of the compiled-in 2.0.1.
  const int downloads = server.package_requests;
  for (const char* version : {"2.0.2", "2.0.2+build.9", "2.0.2-rc.1", "2.0.1"}) {
    server.offer(version, key.sign(package_file));
    RecordingAppControl app;
    UpdaterFacility facility(local_updater(), &app, app.starter());
    auto again = facility.call("check", Json::object());
    ASSERT_TRUE(again.ok()) << version << ": " << again.error().full_text();
    EXPECT_TRUE(again->is_null()) << version;
    EXPECT_TRUE(app.codes.empty() && app.started.empty()) << version;
  }
  EXPECT_EQ(server.package_requests, downloads) << "nothing downloaded";

  server.offer("2.0.3", key.sign(package_file));
  RecordingAppControl app;
  UpdaterFacility facility(local_updater(), &app, app.starter());
  auto newer = facility.call("check", Json::object());
  ASSERT_TRUE(newer.ok() && newer->is_object());
  EXPECT_EQ((*newer)["version"], "2.0.3");
  EXPECT_EQ((*newer)["currentVersion"], "2.0.1");
}

// The whole update as the user meets it: this version ends with exit code 0, and the
// installed one starts after it has ended.
TEST_F(UpdaterTest, InstalledVersionStartsOnceThisOneHasEnded) {
  const fs::path marker = dir / "started";
  server.offer("2.0.2", release("2.0.2", program_text("2.0.2", "echo \"$0 $PPID\" > '" + marker.string() + ".tmp' && mv '" +
                                                                   marker.string() + ".tmp' '" + marker.string() + "'\n")));

  const std::string probe = QUORVIK_UPDATE_PROBE;
  const std::string feed = server.origin() + "/dl/latest.json", root = (dir / "install").string();
  std::vector<const char*> argv = {probe.c_str(), feed.c_str(), key.setting.c_str(), root.c_str(), "2.0.1", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, probe.c_str(), nullptr, nullptr, const_cast<char* const*>(argv.data()), environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // A guard against hanging, not a measure of speed.
  for (int i = 0; i < 600 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(fs::exists(marker)) << "the installed version was not started";
  std::istringstream started(test::read_file(marker));
  std::string program;
  pid_t parent = 0;
  started >> program >> parent;
  EXPECT_EQ(program, (dir / "install" / "current" / "quorvik_desktop").string());
  EXPECT_NE(parent, pid) << "the new version started while the old one still ran";

  // Started once more, the old version finds nothing newer than what is installed.
  argv[4] = "2.0.1";
  ASSERT_EQ(::posix_spawn(&pid, probe.c_str(), nullptr, nullptr, const_cast<char* const*>(argv.data()), environ), 0);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3) << "no update offered";
}

// Any start of an older copy runs the installed update instead; the update itself does
// not hand over again, even where its folder's name claims a newer version than its own.
TEST_F(UpdaterTest, OlderCopyHandsOverToTheInstalledUpdate) {
  const fs::path root = dir / "install";
  const fs::path shipped = dir.write("shipped/quorvik_desktop", program_text("2.0.1"));
  auto hand_over = [&](const char* running, const fs::path& self) {
    auto found = newer_installed_program(root, key.setting, running, self);
    EXPECT_TRUE(found.ok()) << running << ": " << found.error().full_text();
    return found.ok() ? *found : std::nullopt;
  };
  EXPECT_EQ(hand_over("2.0.1", shipped), std::nullopt) << "nothing installed";
  server.offer("2.0.2", release("2.0.2"));
  ASSERT_EQ(check_and_install(), INSTALLED);
  const fs::path installed = root / "current" / "quorvik_desktop";

  EXPECT_EQ(hand_over("2.0.1", shipped), installed);
  EXPECT_EQ(hand_over("2.0.2-rc.1", shipped), installed);
  for (const char* running : {"2.0.2", "2.0.3", "not a version"}) {
    EXPECT_EQ(hand_over(running, shipped), std::nullopt) << running;
  }
  EXPECT_EQ(hand_over("2.0.1", installed), std::nullopt) << "the update itself";
  EXPECT_EQ(hand_over("2.0.1", fs::canonical(installed)), std::nullopt) << "through its real path";
}

// Only the bytes signed at the install are run: a program put in the install folder
// without a signature, one signed with another key, and one that no longer matches its
// signature are refused without being run at all, not even for --version, and count as
// nothing installed; so is an installed update altered since, which the next check then
// installs again. The signed one still runs.
TEST_F(UpdaterTest, InstalledProgramRunsOnlyWhileItMatchesItsSignature) {
  const fs::path root = dir / "install";
  const fs::path shipped = dir.write("shipped/quorvik_desktop", program_text("2.0.1"));
  const fs::path runs = dir / "runs";  // a line per start of an installed program
  // A build of `version` that notes every start of itself, --version included.
  auto noting = [&](const std::string& version) {
    return "#!/bin/sh\necho \"$*\" >> '" + runs.string() + "'\n" + program_text(version).substr(10);
  };
  auto refused_unrun = [&](const std::string& name, const std::string& cause) {
    auto found = newer_installed_program(root, key.setting, "2.0.1", shipped);
    ASSERT_FALSE(found.ok()) << name << ": handed over to " << (*found ? (*found)->string() : "nothing");
    EXPECT_NE(found.error().full_text().find(cause), std::string::npos) << name << ": " << found.error().full_text();
    EXPECT_EQ(local_updater()->installed_version(), std::nullopt) << name;
    EXPECT_FALSE(fs::exists(runs)) << name << ": it was run";
  };

  SigningKey other(dir, "other");
  struct Case {
    const char* name;
    const SigningKey* signer;  // none: no signature beside it
    bool altered;              // changed after it was signed
    const char* cause;
  };
  const std::vector<Case> cases = {
      {"put there without a signature", nullptr, false, "is refused: it has no signature beside it"},
      {"signed with another key", &other, false, "is refused: The update was signed with another key"},
      {"changed after it was signed", &key, true, "is refused: The update's signature does not match"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    const fs::path planted = dir.write("install/versions/50.0.0-0123456789ab/quorvik_desktop", noting("50.0.0"));
    ASSERT_EQ(::chmod(planted.c_str(), 0755), 0);
    if (c.signer) c.signer->sign(planted);  // minisign writes it beside the file, where an install keeps it
    if (c.altered) std::ofstream(planted, std::ios::app) << "# changed\n";
    fs::create_directory_symlink("versions/50.0.0-0123456789ab", root / "current");
    refused_unrun(c.name, c.cause);
  }

  fs::remove_all(root);
  server.offer("2.0.2", release("2.0.2", noting("2.0.2")));
  ASSERT_EQ(check_and_install(), INSTALLED);
  const fs::path installed = root / "current" / "quorvik_desktop";
  fs::remove(runs);
  auto found = newer_installed_program(root, key.setting, "2.0.1", shipped);
  ASSERT_TRUE(found.ok()) << found.error().full_text();
  EXPECT_EQ(*found, installed) << "the signed update runs";
  EXPECT_EQ(test::read_file(runs), "--version\n");

  fs::remove(runs);
  std::ofstream(installed, std::ios::app) << "# changed after the install\n";
  refused_unrun("the installed update, changed", "is refused: The update's signature does not match");
  ASSERT_EQ(check_and_install(), INSTALLED) << "the release is installed again";
  EXPECT_EQ(test::read_file(installed), server.package());
}

TEST_F(UpdaterTest, PageCallsGoThroughTheFacilityTable) {
  server.offer("2.0.2", key.sign(package_file));
  RecordingAppControl app;
  FacilityRegistry registry;
  register_updater_facility(registry, std::make_shared<UpdaterFacility>(local_updater(), &app, app.starter()),
                            test::test_runtime().network_pool());
  ASSERT_NE(registry.find("plugin:updater|check"), nullptr);
  EXPECT_EQ(registry.find("plugin:process|restart"), nullptr);
  auto offered = test::run((*registry.find("plugin:updater|check"))(Json::object()));
  ASSERT_TRUE(offered.ok() && offered->is_object());
  auto done = test::run((*registry.find("plugin:updater|download_and_install"))({{"rid", (*offered)["rid"]}}));
  ASSERT_TRUE(done.ok()) << done.error().full_text();
  EXPECT_EQ(app.codes, std::vector<int>{0});
}

TEST_F(UpdaterTest, BadSignaturesAreRefusedAndNothingIsInstalled) {
  SigningKey other(dir, "other");
  const std::string good = key.sign(package_file);
  auto lines_of = [](const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    for (char c : text) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return out;
  };
  auto join = [](const std::vector<std::string>& lines) {
    std::string s;
    for (auto& l : lines) s += l + "\n";
    return s;
  };
  // The other key's signature with this key's id written in: the id passes, the maths fails.
  std::vector<std::string> forged = lines_of(other.sign(package_file));
  {
    auto raw = *base64_decode(forged[1]);
    auto mine = *base64_decode(lines_of(good)[1]);
    raw.replace(2, 8, mine.substr(2, 8));
    forged[1] = base64_encode(as_bytes(raw));
  }
  std::vector<std::string> retitled = lines_of(good);
  retitled[2] = "trusted comment: timestamp:1 file:something_else";

  struct Case {
    const char* name;
    std::string signature;
    std::string package;  // served instead of the signed bytes when set
    const char* cause;
  };
  const std::vector<Case> cases = {
      {"package changed after signing", good, server.package() + "#", "The update's signature does not match"},
      {"wrong key id", other.sign(package_file), "", "The update was signed with another key"},
      {"other key under this key's id", join(forged), "", "The update's signature does not match"},
      {"trusted comment changed", join(retitled), "", "The update's trusted comment signature does not match"},
      {"signed as another file", key.sign(package_file, "timestamp:1\tfile:quorvik_desktop-aarch64"), "",
       "The update was signed as quorvik_desktop-aarch64, not quorvik_desktop"},
      {"trusted comment names no file", key.sign(package_file, "timestamp:1"), "",
       "The update's trusted comment names no file"},
      {"not a signature", "hello\n", "", "The update signature is not a minisign signature"},
  };
  const std::string signed_package = server.package();
  for (const auto& c : cases) {
    server.set_package(c.package.empty() ? signed_package : c.package);
    server.offer("2.0.2", c.signature);
    RecordingAppControl app;
    UpdaterFacility facility(local_updater(), &app, app.starter());
    auto offered = facility.call("check", Json::object());
    ASSERT_TRUE(offered.ok() && offered->is_object()) << c.name;
    auto done = facility.call("download_and_install", {{"rid", (*offered)["rid"]}});
    ASSERT_FALSE(done.ok()) << c.name;
    EXPECT_EQ(done.error().message, "Update refused") << c.name;
    ASSERT_TRUE(done.error().cause) << c.name;
    EXPECT_EQ(done.error().cause->message, c.cause) << c.name;
    EXPECT_TRUE(app.codes.empty()) << c.name;
    EXPECT_FALSE(installed_anything()) << c.name;
  }
}

TEST_F(UpdaterTest, RefusedUpdateLeavesTheInstalledVersionCurrent) {
  server.offer("2.0.2", key.sign(package_file));
  RecordingAppControl none;
  UpdaterFacility first(local_updater(), nullptr, none.starter());
  auto offered = first.call("check", Json::object());
  ASSERT_TRUE(offered.ok() && offered->is_object());
  ASSERT_TRUE(first.call("download_and_install", {{"rid", (*offered)["rid"]}}).ok());
  const auto before = fs::read_symlink(dir / "install" / "current");

  server.offer("2.0.3", key.sign(package_file));
  server.set_package(server.package() + "tampered");
  UpdaterFacility second(local_updater(), nullptr, none.starter());
  auto next = second.call("check", Json::object());
  ASSERT_TRUE(next.ok() && next->is_object());
  EXPECT_FALSE(second.call("download_and_install", {{"rid", (*next)["rid"]}}).ok());
  EXPECT_EQ(fs::read_symlink(dir / "install" / "current"), before);
  EXPECT_EQ(test::read_file(dir / "install" / "current" / "quorvik_desktop"), test::read_file(package_file));
}

// The feed's version is not signed; the program's answer to --version is. Signed bytes
// that do not report the offered version are refused, nothing is installed, and the next
// start runs the shipped program.
TEST_F(UpdaterTest, SignedProgramMustReportTheOfferedVersion) {
  struct Case {
    const char* name;
    std::string text;  // the signed package
    std::string cause;
    std::chrono::milliseconds timeout = PROGRAM_VERSION_TIMEOUT;
  };
  const std::string no_version = "The update does not report its version: ";
  const std::vector<Case> cases = {
      {"an older release offered as newer", program_text("2.0.1"),
       "The update offered as version 99.0.0 reports version 2.0.1"},
      {"another newer release", program_text("3.0.0"), "The update offered as version 99.0.0 reports version 3.0.0"},
      {"no version line", "#!/bin/sh\necho hello\n", no_version + "did not answer with its version"},
      {"a version line and more", "#!/bin/sh\necho 'Quorvik Desktop 99.0.0'\necho more\n",
       no_version + "did not answer with its version"},
      {"version line, then failure", "#!/bin/sh\necho 'Quorvik Desktop 99.0.0'\nexit 3\n",
       no_version + "ended with exit code 3"},
      // It and what it started are stopped at the time-out.
      {"no answer in time", "#!/bin/sh\nsleep 600 &\nsleep 600\n", no_version + "gave no answer within 300 ms",
       std::chrono::milliseconds(300)},
      {"not a program", "\x7f" "ELF\x02\x01\x01 not a program", no_version + "cannot run: Exec format error"},
  };
  const fs::path shipped = dir.write("shipped/quorvik_desktop", program_text("2.0.1"));
  for (const auto& c : cases) {
    auto s = settings(server.origin() + "/dl/latest.json");
    s.version_timeout = c.timeout;
    auto updater = std::make_shared<Updater>(s);
    updater->allow_plain_http_for_tests();
    server.offer("99.0.0", release("99.0.0", c.text));
    auto [cause, quit] = check_and_install(updater);
    // The program's own path stands between the two parts of its complaint.
    const auto colon = c.cause.find(": ");
    EXPECT_TRUE(cause.starts_with(c.cause.substr(0, colon))) << c.name << ": " << cause;
    if (colon != std::string::npos) {
      EXPECT_TRUE(cause.ends_with(c.cause.substr(colon + 2))) << c.name << ": " << cause;
    }
    EXPECT_FALSE(quit) << c.name;
    EXPECT_FALSE(installed_anything()) << c.name;
    auto next_start = newer_installed_program(dir / "install", key.setting, "2.0.1", shipped);
    ASSERT_TRUE(next_start.ok()) << c.name;
    EXPECT_EQ(*next_start, std::nullopt) << c.name << ": the shipped program runs";
  }
  // The same release offered as what it is installs.
  server.offer("2.0.1", release("2.0.1"));
  EXPECT_EQ(check_and_install().first, "nothing offered");
  server.offer("2.0.2", release("2.0.2"));
  EXPECT_EQ(check_and_install(), INSTALLED);
}

// Old signed bytes already in the install folder under a higher version's name, their
// signature beside them (as an updater that believed the feed put them there): the next
// start refuses to hand over to them and runs the shipped program, the next check offers
// the genuine newer release, and that one is installed and kept.
TEST_F(UpdaterTest, InstalledUpdateMustReportTheVersionItsFolderNames) {
  const fs::path root = dir / "install";
  const fs::path shipped = dir.write("shipped/quorvik_desktop", program_text("2.0.1"));
  const fs::path planted = dir.write("install/versions/99.0.0-0123456789ab/quorvik_desktop", program_text("2.0.1"));
  ASSERT_EQ(::chmod(planted.c_str(), 0755), 0);
  key.sign(planted);
  fs::create_directory_symlink("versions/99.0.0-0123456789ab", root / "current");

  auto refused = newer_installed_program(root, key.setting, "2.0.1", shipped);
  ASSERT_FALSE(refused.ok()) << "handed over to " << (*refused ? (*refused)->string() : "nothing");
  EXPECT_NE(refused.error().full_text().find("reports version 2.0.1, not 99.0.0"), std::string::npos)
      << refused.error().full_text();
  EXPECT_EQ(local_updater()->installed_version(), std::nullopt);

  server.offer("2.0.2", release("2.0.2"));
  ASSERT_EQ(check_and_install(), INSTALLED) << "the genuine release is offered";
  const fs::path installed = root / "current" / "quorvik_desktop";
  auto next_start = newer_installed_program(root, key.setting, "2.0.1", shipped);
  ASSERT_TRUE(next_start.ok()) << next_start.error().full_text();
  EXPECT_EQ(*next_start, installed);
  EXPECT_EQ(test::read_file(installed), program_text("2.0.2"));

  // Kept: the same offer at the next start is no update, and the install stays.
  EXPECT_EQ(local_updater()->installed_version(), "2.0.2");
  EXPECT_EQ(check_and_install().first, "nothing offered");
  EXPECT_EQ(test::read_file(installed), program_text("2.0.2"));
}

TEST_F(UpdaterTest, PlainHttpIsRefusedWithoutTheTestSwitch) {
  server.offer("2.0.2", key.sign(package_file));
  RecordingAppControl app;
  UpdaterFacility facility(std::make_shared<Updater>(settings(server.origin() + "/dl/latest.json")), &app,
                           app.starter());
  auto offered = facility.call("check", Json::object());
  ASSERT_FALSE(offered.ok());
  EXPECT_NE(offered.error().message.find("only fetched over https"), std::string::npos) << offered.error().message;
  EXPECT_EQ(server.feed_requests, 0) << "nothing is sent over plain http";

  // The switch admits plain http only: a package URL of any other scheme stays refused.
  Json feed = Json::parse(server.feed());
  feed["platforms"]["linux-x86_64"]["url"] = "file://" + package_file.string();
  server.set_feed(feed.dump());
  UpdaterFacility local(local_updater(), &app, app.starter());
  auto offer = local.call("check", Json::object());
  ASSERT_TRUE(offer.ok() && offer->is_object());
  EXPECT_FALSE(local.call("download_and_install", {{"rid", (*offer)["rid"]}}).ok());
  EXPECT_FALSE(installed_anything());
  EXPECT_TRUE(app.codes.empty());
}

TEST_F(UpdaterTest, OversizedPackageAndUnknownHandleAreRefused) {
  server.offer("2.0.2", key.sign(package_file));
  auto s = settings(server.origin() + "/dl/latest.json");
  s.max_package_bytes = 8;
  auto small = std::make_shared<Updater>(s);
  small->allow_plain_http_for_tests();
  RecordingAppControl none;
  UpdaterFacility facility(small, nullptr, none.starter());
  auto offered = facility.call("check", Json::object());
  ASSERT_TRUE(offered.ok() && offered->is_object());
  auto done = facility.call("download_and_install", {{"rid", (*offered)["rid"]}});
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().message, "Update download failed");
  EXPECT_FALSE(facility.call("download_and_install", {{"rid", 999}}).ok());
  EXPECT_FALSE(installed_anything());
}

TEST(SemVerTest, OrdersBySemanticVersionPrecedence) {
  // Each is lower than the next.
  const std::vector<const char*> ascending = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                              "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0",
                                              "1.0.9", "1.0.10", "1.2.0", "2.0.1", "10.0.0"};
  for (size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto a = SemVer::parse(ascending[i]), b = SemVer::parse(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_LT(compare_versions(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(compare_versions(*b, *a), 0);
  }
  EXPECT_EQ(compare_versions(*SemVer::parse("2.0.1+a"), *SemVer::parse("2.0.1+b")), 0);
  for (const char* bad : {"2.0", "2.0.1.1", "02.0.1", "2.0.1-", "2.0.1-01", "v2.0.1", "2.0.x", "", "2.0.1+"}) {
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace quorvik
