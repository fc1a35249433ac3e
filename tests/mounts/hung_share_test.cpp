// The whole agent headless with a realtime folder on a share that stops answering: a
// FUSE file system of the test's own, in a mount namespace of the test process's own.
// Real start-up, a real encrypted database, real inotify, the fake service on 127.0.0.1;
// in-process, and as the headless agent program in a process of its own.

#include "shell/dispatcher.h"
#include "fakes/fake_service.h"
#include "fakes/fuse_share.h"
#include "fakes/recording_emitter.h"
#include "shell/startup.h"
#include "support/db_helpers.h"
#include "support/test_support.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

using namespace quorvik;
using namespace std::chrono_literals;

namespace {

std::string no_namespace_reason;

const std::string HEALTH_OK = R"({"status":"ok","tenant_id":"t1","tenant_name":"Acme","plan_tier":"pro"})";

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class HungShare : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!no_namespace_reason.empty()) GTEST_SKIP() << no_namespace_reason;
    std::string why;
    share = test::FuseShare::mount(dir / "share", why);
    if (!share) GTEST_SKIP() << why;
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(inbox);
    std::filesystem::create_directories(later);
    service.set_reply("GET", "/health", {200, HEALTH_OK});
  }
  void TearDown() override {
    if (share) share->answer_again();
    // Once the share answers, even an agent stuck in it can end.
    for (pid_t pid : agents) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (state) runtime->block_on(stop_background_work(app, state, 5s));
    state.reset();
    runtime.reset();
    share.reset();  // unmounted before the folder goes
  }

  void write_database() {
    auto db = test::make_test_database(data);
    test::exec_sql(db, fmt::format(
                           "INSERT INTO profiles (id, display_name, quorvik_url, vault_key_ref, tenant_id, "
                           "tenant_name, is_default) VALUES ('p1', 'Acme', '{}', 'profile-1', 't1', 'Acme', 1);"
                           "INSERT INTO credential_store (vault_key_ref, api_key) VALUES ('profile-1', 'sk-test');"
                           "INSERT INTO entities (id, profile_id, quorvik_entity_id, entity_name) VALUES ('e1', "
                           "'p1', 'E1', 'Acme Ltd');"
                           "INSERT INTO folder_configs (id, profile_id, entity_id, folder_path, display_name, "
                           "watch_mode) VALUES ('local', 'p1', 'e1', '{}', 'Inbox', 'realtime');"
                           "INSERT INTO folder_configs (id, profile_id, entity_id, folder_path, display_name, "
                           "watch_mode) VALUES ('shared', 'p1', 'e1', '{}', 'Share', 'realtime');",
                           service.base_url(), inbox.string(), (dir / "share").string()));
  }

  void start() {
    write_database();
    runtime = std::make_unique<Runtime>(4, 4);
    app = std::make_shared<AppHandle>();
    app->runtime = runtime.get();
    app->clock = scaled_clock(200);
    app->events = events;
    SetupOptions options;
    options.app_data_dir = data;
    options.db_key = derive_db_key_from("test-host", "test-user");
    auto r = setup(app, options);
    ASSERT_TRUE(r) << r.error().full_text();
    state = *r;
  }

  struct Answer {
    Result<OrderedJson> result;
    std::chrono::steady_clock::duration took;
  };
  Answer command(const std::string& name, Json args) {
    const auto began = std::chrono::steady_clock::now();
    auto r = runtime->block_on(dispatch_command(app, state, name, std::move(args)));
    return {std::move(r), std::chrono::steady_clock::now() - began};
  }
  std::map<std::string, bool> watching() {
    auto listed = command("list_folders", Json::object());
    EXPECT_LT(listed.took, 1s) << "list_folders waited on the share";
    std::map<std::string, bool> out;
    if (!listed.result) return out;
    for (const auto& f : *listed.result) out[f.at("id").get<std::string>()] = f.at("is_watching") == true;
    return out;
  }

  // The headless agent program on the data folder, its log in `log`.
  pid_t start_agent(const std::filesystem::path& log) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("HOME", (dir / "home").c_str(), 1);
      ::setenv("no_proxy", "127.0.0.1,localhost", 1);
      ::setenv(LOG_FILTER_VARIABLE, "info", 1);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execl(QUORVIK_HEADLESS_AGENT, QUORVIK_HEADLESS_AGENT, "--data", data.c_str(), "--clock-speed", "4",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid > 0) agents.push_back(pid);
    return pid;
  }
  // Waits for the agent's end; false when it has not ended by then.
  bool ended_within(pid_t pid, std::chrono::milliseconds limit) {
    const bool ended = eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, limit);
    if (ended) std::erase(agents, pid);
    return ended;
  }

  test::TempDir dir;
  std::vector<pid_t> agents;
  std::filesystem::path data = dir / "data", inbox = dir / "inbox", later = dir / "later";
  std::unique_ptr<test::FuseShare> share;
  test::FakeService service;
  std::shared_ptr<test::RecordingEmitter> events = std::make_shared<test::RecordingEmitter>();
  std::unique_ptr<Runtime> runtime;
  AppHandlePtr app;
  AppStatePtr state;
};

// While the share hangs, the page is told that its folder is not watched, every folder
// command answers at once, the other folder is watched on, and once the share answers
// again its folder is watched again; the stop does not wait for the share either.
TEST_F(HungShare, CommandsAndTheStopAnswerWhileAShareHangs) {
  test::LogCapture logs(spdlog::level::info);
  start();
  ASSERT_TRUE(eventually([&] { return logs.contains("Startup: 2 active folder watchers initialized"); }));
  // On a loaded machine the start-up's first look at the share can run past its limit and
  // leave the folder to the re-arm: wait until both are watched and no pass is still
  // listing the share, or its stop below would be a pass caught mid-listing.
  ASSERT_TRUE(eventually([&] {
    const bool synced = logs.contains("Startup sync for folder shared") ||
                        logs.contains("Folder shared synced after it was watched again");
    return synced && app->shutdown->idle() &&
           watching() == std::map<std::string, bool>{{"local", true}, {"shared", true}};
  }));

  share->stop_answering();
  EXPECT_EQ(watching(), (std::map<std::string, bool>{{"local", true}, {"shared", false}}));
  EXPECT_GT(share->held(), 0u) << "nothing asked the share: the test shows nothing";
  EXPECT_TRUE(eventually([&] { return logs.contains("Folder shared at " + (dir / "share").string() + " does not answer"); }));

  struct Case {
    const char* name;
    Json args;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"toggle_folder_active", Json{{"folderId", "local"}, {"active", false}}, true},
      {"toggle_folder_active", Json{{"folderId", "local"}, {"active", true}}, true},
      {"toggle_folder_active", Json{{"folderId", "shared"}, {"active", true}}, true},
      {"update_folder", Json{{"folderId", "shared"}, {"displayName", "Share (away)"}}, true},
      {"add_folder",
       Json{{"config", Json{{"profile_id", "p1"}, {"entity_id", "e1"}, {"folder_path", later.string()},
                            {"display_name", "Later"}}}},
       true},
      {"add_folder",
       Json{{"config", Json{{"profile_id", "p1"}, {"entity_id", "e1"}, {"folder_path", (dir / "share").string()},
                            {"display_name", "Again"}}}},
       false},
      {"list_folders", Json::object(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
    auto a = command(c.name, c.args);
    EXPECT_EQ(a.result.ok(), c.ok) << (a.result ? a.result->dump() : a.result.error().full_text());
    EXPECT_LT(a.took, 1s);
  }
  auto seen = watching();
  EXPECT_TRUE(seen["local"]);
  EXPECT_FALSE(seen["shared"]);
  EXPECT_EQ(seen.size(), 3u);

  // The share answers again: its folder is watched again, and synced once.
  auto resyncs = [&] {
    const auto lines = logs.lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("older shared ") != std::string::npos &&  // synced, or its sync failed
             l.find("after it was watched again") != std::string::npos;
    });
  };
  const auto resynced_before = resyncs();
  share->answer_again();
  EXPECT_TRUE(eventually([&] { return watching()["shared"]; }));
  // A pass already listing a share when it stops answering holds the stop for its grace,
  // so the re-arm's pass must be over before the share goes away again.
  EXPECT_TRUE(eventually([&] { return resyncs() > resynced_before && app->shutdown->idle(); }));

  share->stop_answering();
  EXPECT_TRUE(eventually([&] { return !watching()["shared"]; }));
  const auto began = std::chrono::steady_clock::now();
  runtime->block_on(stop_background_work(app, state, 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s) << "the stop waited on the share";
  EXPECT_TRUE(app->shutdown->idle());
}

// Quit (SIGTERM) or kill -9 while the share hangs ends the agent's process at once,
// however many looks at the share are still out, and a new start on the same data folder
// takes its lock and starts, while the share still hangs.
TEST_F(HungShare, TheProcessEndsWhileTheShareHangsAndANewStartRuns) {
  write_database();
  auto logged = [](const std::filesystem::path& log, const std::string& line) {
    return eventually([&] { return test::read_file(log).find(line) != std::string::npos; }, 60s);
  };
  auto log = dir / "start-0.log";
  pid_t agent = start_agent(log);
  ASSERT_GT(agent, 0);
  ASSERT_TRUE(logged(log, "Startup sync for folder shared")) << test::read_file(log);

  share->stop_answering();
  // The agent's re-arm has looked at the share, given up on the look, and looks on.
  ASSERT_TRUE(logged(log, "Folder shared at " + (dir / "share").string() + " does not answer")) << test::read_file(log);
  ASSERT_TRUE(eventually([&] { return share->held() > 0; }));

  int starts = 0;
  for (int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(::strsignal(signal));
    ASSERT_EQ(::kill(agent, signal), 0);
    EXPECT_TRUE(ended_within(agent, 2s)) << "the process stayed while the share hangs\n" << test::read_file(log);
    log = dir / fmt::format("start-{}.log", ++starts);
    agent = start_agent(log);
    ASSERT_GT(agent, 0);
    // Its own look at the share is left out there too.
    EXPECT_TRUE(logged(log, "Folder path does not answer, watching it once it does")) << test::read_file(log);
    EXPECT_TRUE(logged(log, "Startup: 1 active folder watchers initialized")) << test::read_file(log);
  }
  ASSERT_EQ(::kill(agent, SIGTERM), 0);
  EXPECT_TRUE(ended_within(agent, 2s)) << test::read_file(log);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: a process with threads cannot take a mount namespace of its own.
  if (!test::enter_private_mount_namespace(no_namespace_reason)) {
    if (no_namespace_reason.empty()) no_namespace_reason = "no mount namespace of the test's own";
  } else {
    no_namespace_reason.clear();
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
