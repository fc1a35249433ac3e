// Manual syncs through the dispatcher and the sync status they leave, with the real engine.

#include "command_fixture.h"

#include <filesystem>
#include <future>
#include <thread>

namespace quorvik::test {
namespace {

using SyncCommands = CommandFixture;

const char* IDLE = R"({"is_syncing":false,"current_folder_id":null,"last_sync_all":null})";

std::string syncing(const std::string& folder_id) {
  return R"({"is_syncing":true,"current_folder_id":")" + folder_id + R"(","last_sync_all":null})";
}

// A command started as its own task, as the bridge starts it.
std::future<std::optional<Result<OrderedJson>>> start(const AppHandlePtr& app, const AppStatePtr& state,
                                                      const std::string& name, Json args = Json::object()) {
  return asio::co_spawn(test_runtime().executor(), optional_task(dispatch_command(app, state, name, std::move(args))),
                        asio::use_future);
}

// Waits until the fake service has received more than `before` requests.
void wait_for_request(const FakeService& svc, size_t before) {
  for (int i = 0; i < 20000 && svc.request_count() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(svc.request_count(), before);
}

TEST_F(SyncCommands, StatusIsSetWhileAFolderSyncsAndClearedAfter) {
  seed();
  EXPECT_EQ(call("get_sync_status").json, IDLE);
  files.write("bill.pdf", "%PDF-1.4 invoice");
  // The service holds its first answer until released, so the sync is caught midway.
  svc.set_default_reply({500, R"({"error":"down"})", "application/json", {}, {}, true});
  const size_t before = svc.request_count();

  auto running = start(app, state, "sync_folder", Json{{"folderId", folder_id}});
  wait_for_request(svc, before);
  EXPECT_EQ(call("get_sync_status").json, syncing(folder_id));
  svc.release_hung();
  auto done = running.get();
  ASSERT_TRUE(done && done->ok()) << (done ? done->error().message : "");
  auto result = **done;
  EXPECT_EQ(result.dump().rfind(R"({"processed":1,"posted":0,)", 0), 0u) << result.dump();
  EXPECT_EQ(call("get_sync_status").json, IDLE);
  EXPECT_FALSE(emitter->payload_texts("sync-progress").empty());

  EXPECT_EQ(call("sync_folder", Json{{"folderId", "nope"}}).error, "Sync failed: Folder not found or not active");
  EXPECT_EQ(call("get_sync_status").json, IDLE);
}

// Runs may overlap (the tray's Sync All, a scheduled folder, the page): the status reads
// idle only once none is left, and names the folder of one that still runs.
TEST_F(SyncCommands, StatusStaysSyncingUntilTheLastOverlappingRunEnds) {
  seed();
  files.write("bill.pdf", "%PDF-1.4 invoice");
  std::filesystem::create_directories(files.path() / "empty");
  const auto empty = add_folder(profile_id, entity_id, (files.path() / "empty").string(), {{"watch_mode", "manual"}});
  svc.set_default_reply({500, R"({"error":"down"})", "application/json", {}, {}, true});
  const size_t before = svc.request_count();

  // Whichever folder sync_all takes first, it stops at the one with the invoice.
  auto all = start(app, state, "sync_all");
  wait_for_request(svc, before);
  EXPECT_EQ(call("get_sync_status").json, syncing(folder_id));

  // A sync of the other folder starts and ends while sync_all still waits.
  EXPECT_EQ(call("sync_folder", Json{{"folderId", empty}}).json,
            R"({"processed":0,"posted":0,"queued":0,"errors":0,"skipped_duplicates":0})");
  EXPECT_EQ(call("get_sync_status").json, syncing(folder_id));

  svc.release_hung();
  auto done = all.get();
  ASSERT_TRUE(done && done->ok()) << (done ? done->error().message : "");
  EXPECT_EQ(call("get_sync_status").json, IDLE);
}

TEST_F(SyncCommands, SyncAllSumsTheActiveFolders) {
  seed();
  EXPECT_EQ(call("sync_all").json, R"({"processed":0,"posted":0,"queued":0,"errors":0,"skipped_duplicates":0})");

  // Offline: every new file is parked and counted as queued.
  for (int i = 0; i < 3; ++i) state->circuit_breaker->record_failure();
  files.write("a.pdf", "first invoice");
  std::filesystem::create_directories(files.path() / "b");
  std::filesystem::create_directories(files.path() / "c");
  files.write("b/b1.pdf", "second invoice");
  files.write("b/b2.pdf", "third invoice");
  files.write("c/c1.pdf", "fourth invoice");
  add_folder(profile_id, entity_id, (files.path() / "b").string(), {{"watch_mode", "manual"}});
  auto off = add_folder(profile_id, entity_id, (files.path() / "c").string(), {{"watch_mode", "manual"}});
  ASSERT_TRUE(call("toggle_folder_active", Json{{"folderId", off}, {"active", false}}).ok);

  auto a = call("sync_all");
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.json, R"({"processed":3,"posted":0,"queued":3,"errors":0,"skipped_duplicates":0})");
  EXPECT_EQ(call("get_connection_status").value()["queued_count"], 3);
  EXPECT_EQ(call("get_sync_status").json, IDLE);

  // The same files again are duplicates.
  EXPECT_EQ(call("sync_folder", Json{{"folderId", folder_id}}).json,
            R"({"processed":1,"posted":0,"queued":0,"errors":0,"skipped_duplicates":1})");
}

}  // namespace
}  // namespace quorvik::test
