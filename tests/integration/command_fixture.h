/*
 * Gives command tests a complete application state and a way to call commands by name. SetUp
 * builds the database, client, repositories, watcher manager and sync engine, then an AppHandle
 * with a recording emitter and a scripted folder picker. Tests go through call, which turns a
 * dispatch result into an Answer. The helpers build on each other: script_tenant prepares the
 * service, connect creates a profile, seed adds a folder to it, and insert_history fills in rows
 * that refer to both. TearDown stops the watchers before the members are destroyed.
 */
#pragma once
// The shared state built by hand over a real encrypted database, the fake service on
// 127.0.0.1 and real watchers, so commands run through dispatch_command as the page calls
// them.

#include "api/api_client.h"
#include "shell/app_state.h"
#include "api/auth.h"
#include "commands/cloud_folders.h"
#include "platform/paths.h"
#include "shell/dispatcher.h"
#include "fakes/fake_service.h"
#include "fakes/recording_emitter.h"
#include "support/db_helpers.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <tuple>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvik::test {

// Answers at once without a dialog. The default, nullopt, means no folder was chosen. answer_ is
// public so that a test can change it between calls, and it is copied out, so the same answer
// serves repeated calls.
class ScriptedPicker final : public FolderPicker {
 public:
  explicit ScriptedPicker(std::optional<std::string> answer = std::nullopt) : answer_(std::move(answer)) {}
  Task<std::optional<std::string>> pick_folder() override { co_return answer_; }
  std::optional<std::string> answer_;
};

// One call as the bridge makes it: the answer as compact JSON text, or the error text.
struct Answer {
  bool ok = false;
  std::string json;   // when ok
  std::string error;  // when not
  // Check ok first, since json is empty after an error. Each call parses anew and returns a
  // temporary, so keep the result in a variable before looping over a part of it.
  OrderedJson value() const { return OrderedJson::parse(json); }
};

inline std::string health_body(const std::string& tenant_id, const std::string& tenant_name,
                               std::optional<std::string> plan = "growth") {
  OrderedJson j = {{"status", "ok"}, {"tenant_id", tenant_id}, {"tenant_name", tenant_name}};
  // Without a plan the key is left out altogether, not sent as null, which lets a test cover a
  // reply that lacks it.
  if (plan) j["plan_tier"] = *plan;
  j["version"] = "1.0";
  return j.dump();
}

// The "id" of each item of a page, in order.
inline std::vector<std::string> page_ids(const OrderedJson& page) {
  std::vector<std::string> out;
  for (auto& item : page["items"]) out.push_back(item["id"]);
  return out;
}

class CommandFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    db = make_test_database(dir.path());
    auto [sender, receiver] = BoundedChannel<std::string>::create(WATCHER_CHANNEL_CAPACITY);
    // The fixture holds the receiving end so that it lives as long as the watcher manager that
    // owns the sender.
    watcher_receiver = std::make_shared<WatcherReceiver>(std::move(receiver));
    auto client = HttpApiClient::create(test_runtime().network_pool());
    // A fatal failure here leaves SetUp with state still null. GoogleTest then skips the test body
    // but still runs TearDown, which is why TearDown checks state.
    ASSERT_TRUE(client.ok());
    // The values are matched to AppState's members by position, so a member added or moved there
    // needs the same change here.
    state = std::make_shared<AppState>(AppState{
        db,
        std::make_shared<SecureDbAuthProvider>(db),
        *client,
        std::make_shared<CircuitBreaker>(),
        nullptr,
        std::make_shared<AsyncLocked<WatcherManager>>(std::move(sender)),
        nullptr,
        std::make_shared<OfflineQueue>(db, system_clock(), dir.path() / "spool"),
        ProfileRepository(db),
        FolderRepository(db),
        HistoryRepository(db),
        SettingsRepository(db),
        VendorAverageRepository(db),
        dir.path(),
    });
    // Built last because it takes its parts from state. Engine and commands thus share one client,
    // queue and circuit breaker, and a change made through one is seen by the other.
    state->sync_engine =
        std::make_shared<SyncEngine>(db, state->api_client, state->auth_provider, state->offline_queue,
                                     state->circuit_breaker, system_clock(), nullptr, state->app_data_dir);
    app = std::make_shared<AppHandle>();
    app->runtime = &test_runtime();
    app->events = emitter;
    app->folder_picker = picker;
  }

  void TearDown() override {
    if (state) {
      // The lock is released at the end of this block, before the fixture's members are destroyed.
      auto w = run(state->watcher_manager->lock());
      w->stop_all();
    }
  }

  Answer call(const std::string& name, Json args = Json::object()) {
    auto r = run(dispatch_command(app, state, name, std::move(args)));
    if (!r) return {false, {}, r.error().message};
    return {true, json_dump(*r), {}};
  }

  // A tenant the fake service answers for, with these entities (JSON array text).
  void script_tenant(const std::string& tenant_id, const std::string& tenant_name, const std::string& entities,
                     std::optional<std::string> plan = "growth") {
    // Replies are kept per method and path, so scripting a second tenant replaces the first one's
    // answers: the service speaks for one tenant at a time.
    svc.set_reply("GET", "/health", {200, health_body(tenant_id, tenant_name, plan)});
    svc.set_reply("GET", "/api/v1/entities", {200, entities});
  }

  // Connects a tenant with one entity through test_connection; gives {profile id, entity id}.
  std::pair<std::string, std::string> connect(const std::string& tenant_id = "t1",
                                              const std::string& tenant_name = "Acme") {
    script_tenant(tenant_id, tenant_name,
                  R"([{"id":"qe-1","entity_name":"Acme Ltd","entity_code":"AL","currency":"INR","is_active":true}])");
    auto a = call("test_connection", Json{{"url", svc.base_url()}, {"apiKey", "key-" + tenant_id}});
    // GoogleTest's ASSERT macros need a function returning void, so the failure is recorded here
    // and the next line returns a pair of empty ids.
    EXPECT_TRUE(a.ok) << a.error;
    if (!a.ok) return {};
    auto v = a.value();
    // The answer of test_connection has no profile id, so it is looked up through the tenant.
    auto profile = run(state->profile_repo.find_profile_by_tenant(tenant_id));
    EXPECT_TRUE(profile.ok());
    return {profile.ok() ? *profile : std::string(), v["entities"][0]["id"].get<std::string>()};
  }

  // A folder through add_folder; gives its id.
  std::string add_folder(const std::string& profile_id, const std::string& entity_id, const std::string& path,
                         Json extra = Json::object()) {
    Json config = {{"profile_id", profile_id}, {"entity_id", entity_id}, {"folder_path", path},
                   {"display_name", "Inbox"}};
    // Extras are applied after the defaults, so they can replace a field such as display_name as
    // well as add one such as watch_mode.
    for (auto& [k, v] : extra.items()) config[k] = v;
    auto a = call("add_folder", Json{{"config", config}});
    EXPECT_TRUE(a.ok) << a.error;
    return a.ok ? a.value()["id"].get<std::string>() : std::string();
  }

  std::string add_folder_error(const std::string& profile_id, const std::string& entity_id, const std::string& path) {
    auto a = call("add_folder", Json{{"config", Json{{"profile_id", profile_id}, {"entity_id", entity_id},
                                                     {"folder_path", path}, {"display_name", "Inbox"}}}});
    // The marker makes an unexpected success show up as a readable mismatch when the caller
    // compares error texts.
    return a.ok ? std::string("<accepted>") : a.error;
  }

  // A connected profile with a folder; history rows then default to them.
  void seed() {
    // std::tie assigns to the fixture's members; a structured binding would create locals and
    // leave the members empty.
    std::tie(profile_id, entity_id) = connect();
    folder_id = add_folder(profile_id, entity_id, files.path().string(), {{"watch_mode", "manual"}});
  }

  // One history row; `columns` overrides the defaults (values bound as parameters).
  void insert_history(const std::string& id, Json columns = Json::object()) {
    // The three ids come from seed(), so call that first or pass them in `columns`.
    Json row = {{"id", id},          {"folder_config_id", folder_id}, {"profile_id", profile_id},
                {"entity_id", entity_id}, {"file_path", "/nowhere/" + id}, {"file_name", id + ".pdf"},
                {"file_hash", "hash-" + id}, {"file_size_bytes", 1}, {"file_extension", "pdf"},
                {"detected_at", "2026-01-01T00:00:00+00:00"}};
    for (auto& [k, v] : columns.items()) row[k] = v;
    std::string names, marks;
    int i = 0;
    for (auto& [k, v] : row.items()) {
      // Column names cannot be bound as parameters, so they go into the SQL text. Two columns a
      // and b give "a, b" and "?1, ?2". The binding loop below walks the same unchanged row, so
      // the nth value meets the nth mark.
      names += (i ? ", " : "") + k;
      marks += fmt::format("{}?{}", i ? ", " : "", i + 1);
      ++i;
    }
    // Does not wait: if something else holds the database the test fails here instead of hanging.
    auto lock = db->try_lock();
    ASSERT_TRUE(lock.has_value());
    auto st = (*lock)->prepare(fmt::format("INSERT INTO sync_history ({}) VALUES ({})", names, marks));
    ASSERT_TRUE(st.ok()) << st.error().message;
    i = 1;
    for (auto& [k, v] : row.items()) {
      // A null in `columns` writes SQL NULL. Floats are tested before the integer fallback, which
      // would cut 0.6 down to 0.
      if (v.is_null()) st->bind(i, nullptr);
      else if (v.is_string()) st->bind(i, v.get<std::string>());
      else if (v.is_number_float()) st->bind(i, v.get<double>());
      else st->bind(i, v.get<int64_t>());
      ++i;
    }
    auto r = st->execute();
    ASSERT_TRUE(r.ok()) << r.error().message;
  }

  bool watching(const std::string& folder_id) {
    auto w = run(state->watcher_manager->lock());
    return w->is_watching(folder_id);
  }

  std::string profile_id, entity_id, folder_id;
  // Members are destroyed in reverse order, so the directories go after the database, state and
  // app that use files in them.
  TempDir dir;
  TempDir files;
  DatabasePtr db;
  FakeService svc;
  std::shared_ptr<WatcherReceiver> watcher_receiver;
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  std::shared_ptr<ScriptedPicker> picker = std::make_shared<ScriptedPicker>();
  AppStatePtr state;
  AppHandlePtr app;
};

}  // namespace quorvik::test
