// The whole agent headless: real start-up on a temporary data folder, a real encrypted
// database, real inotify and the fake service over HTTP on 127.0.0.1.

#include "commands/folders.h"
#include "api/api_client.h"
#include "db/folder_repository.h"
#include "shell/dispatcher.h"
#include "fakes/fake_service.h"
#include "fakes/raw_http_server.h"
#include "fakes/recording_emitter.h"
#include "intake/folder_sync.h"
#include "intake/zip_extract.h"
#include "platform/paths.h"
#include "shell/startup.h"
#include "pipeline/sync_engine.h"
#include "support/db_helpers.h"
#include "support/test_support.h"
#include "shell/tray.h"
#include "util/encoding.h"
#include "util/time.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

using namespace quorvik;
using namespace std::chrono_literals;

namespace {

const std::string HEALTH_OK = R"({"status":"ok","tenant_id":"t1","tenant_name":"Acme","plan_tier":"pro"})";
const std::string CLASSIFIED = R"({"document_type":"ap_invoice","confidence":0.95})";
const std::string EXTRACTED =
    R"({"status":"draft_created","documentId":"d1","fields":[],"overall_confidence":0.9,"vendor_name":"Acme Supplies","amount":1180.0,"invoice_date":"2026-03-01","invoice_number":"INV-1"})";
const std::string TEST_KEY = derive_db_key_from("test-host", "test-user");

int64_t count_of(const DatabasePtr& db, const std::string& sql) {
  return test::run([](DatabasePtr db, std::string sql) -> Task<int64_t> {
    auto c = co_await db->lock();
    auto st = c->prepare(sql);
    if (!st || !*st->step()) co_return -1;
    co_return st->int64(0).value_or(-1);
  }(db, sql));
}

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

void write_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

using test::write_zip;

const std::string UPLOAD_PATH = "/api/v1/ap/invoices/upload-and-extract";

// A route of the fake service whose next request, once armed, waits until the test lets
// it go (or the gate goes) and then gets the route's reply.
class Gate {
 public:
  Gate(test::FakeService& service, const std::string& path, test::FakeReply reply) {
    service.set_handler("POST", path, [s = s_, reply](const test::RecordedRequest&) {
      std::unique_lock l(s->m);
      if (s->armed) {
        s->armed = false;
        s->holding = true;
        s->cv.wait(l, [&] { return s->open; });
        s->holding = false;
      }
      return reply;
    });
  }
  ~Gate() { let_go(); }
  void hold_next() {
    std::lock_guard l(s_->m);
    s_->armed = true;
    s_->open = false;
  }
  bool holding() const {
    std::lock_guard l(s_->m);
    return s_->holding;
  }
  void let_go() {
    {
      std::lock_guard l(s_->m);
      s_->open = true;
    }
    s_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool armed = false, holding = false, open = true;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

class Agent : public ::testing::Test {
 protected:
  void SetUp() override {
    data = dir / "data";
    inbox = dir / "inbox";
    scheduled = dir / "scheduled";
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(inbox);
    std::filesystem::create_directories(scheduled);
    service.set_reply("GET", "/health", {200, HEALTH_OK});
    service.set_reply("POST", "/api/v1/documents/classify", {200, CLASSIFIED});
    service.set_reply("POST", "/api/v1/ap/invoices/upload-and-extract", {200, EXTRACTED});
  }
  void TearDown() override {
    if (state) runtime->block_on(stop_background_work(app, state, 5s));
    end_session();
  }
  // After the stop: the session's objects and its runtime go. The stop ends a file at its
  // next step, not at once: the files it ended are let unwind first (a pass that waits for
  // a path another holds included), or their frames, left waiting on one another, would
  // outlive the runtime; and a turn of the database lock lets what they left queued behind
  // it run.
  void end_session() {
    if (state) {
      (void)eventually([&] { return state->sync_engine->idle(); }, 10s);
      (void)count_of(state->db, "SELECT 1");
    }
    state.reset();
    runtime.reset();
  }

  // The rows a user's earlier sessions left: a default profile with its key, an entity, a
  // realtime folder and two scheduled folders.
  void seed(const std::string& more_sql = "") {
    auto db = test::make_test_database(data);
    test::exec_sql(db, fmt::format(
                 "INSERT INTO profiles (id, display_name, quorvik_url, vault_key_ref, tenant_id, tenant_name, "
                 "is_default) VALUES ('p1', 'Acme', '{}', 'profile-1', 't1', 'Acme', 1);"
                 "INSERT INTO credential_store (vault_key_ref, api_key) VALUES ('profile-1', 'sk-test');"
                 "INSERT INTO entities (id, profile_id, quorvik_entity_id, entity_name) VALUES ('e1', 'p1', 'E1', 'Acme Ltd');"
                 "INSERT INTO folder_configs (id, profile_id, entity_id, folder_path, display_name, watch_mode, "
                 "auto_post_enabled) VALUES ('f1', 'p1', 'e1', '{}', 'Inbox', 'realtime', 0);"
                 "INSERT INTO folder_configs (id, profile_id, entity_id, folder_path, display_name, watch_mode, "
                 "schedule_interval) VALUES ('s1', 'p1', 'e1', '{}', 'Scheduled', 'scheduled', '1h');"
                 "INSERT INTO folder_configs (id, profile_id, entity_id, folder_path, display_name, watch_mode, "
                 "schedule_interval) VALUES ('s2', 'p1', 'e1', '{}/missing', 'Gone', 'scheduled', '1h');",
                 service.base_url(), inbox.string(), scheduled.string(), dir.path().string()));
    if (!more_sql.empty()) test::exec_sql(db, more_sql);
  }

  void start(double speed = 200, std::function<void(SetupOptions&)> adjust = nullptr) {
    runtime = std::make_unique<Runtime>(4, 4);
    app = std::make_shared<AppHandle>();
    app->runtime = runtime.get();
    app->clock = scaled_clock(speed);
    app->events = events;
    SetupOptions options;
    options.app_data_dir = data;
    options.db_key = TEST_KEY;
    if (adjust) adjust(options);
    auto r = setup(app, options);
    ASSERT_TRUE(r) << r.error().full_text();
    state = *r;
  }

  // As the page sees it: list_folders' is_watching.
  bool is_watching(const std::string& folder_id) {
    auto listed = test::run(list_folders(state, std::nullopt));
    if (!listed) return false;
    for (const auto& f : *listed)
      if (f.at("id") == folder_id) return f.at("is_watching") == true;
    return false;
  }

  // The documents the service was sent under this file name, and those the rows record,
  // as digests with their counts.
  std::map<std::string, int> sent_documents(const std::string& name) const {
    std::map<std::string, int> out;
    for (const auto& r : service.requests())
      if (auto part = r.part("file"); part && r.path == UPLOAD_PATH && part->filename == name)
        ++out[sha256_hex(part->content)];
    return out;
  }
  std::map<std::string, int> recorded_documents(const std::string& name) {
    return test::run([](DatabasePtr db, std::string name) -> Task<std::map<std::string, int>> {
      std::map<std::string, int> out;
      auto c = co_await db->lock();
      auto st = c->prepare("SELECT file_hash FROM sync_history WHERE file_name = ?1");
      if (!st) co_return out;
      st->bind(1, name);
      while (auto row = st->step()) {
        if (!*row) break;
        ++out[st->text(0).value_or("")];
      }
      co_return out;
    }(state->db, name));
  }

  // Seeds a session whose profile names `url`, starts it and waits until it watches.
  void start_against(const std::string& url, std::function<void(SetupOptions&)> adjust = nullptr) {
    seed(fmt::format("UPDATE profiles SET quorvik_url = '{}'", url));
    test::LogCapture logs(spdlog::level::info);
    start(200, std::move(adjust));
    ASSERT_TRUE(eventually([&] { return logs.contains("Startup: 1 active folder watchers initialized"); }));
  }
  // Rows whose extraction is stored.
  int64_t extracted() const {
    return count_of(state->db, "SELECT COUNT(*) FROM sync_history WHERE extraction_completed_at IS NOT NULL");
  }
  // Ends the session and leaves an empty data folder and inbox, for the next case of a test.
  void end_case() {
    runtime->block_on(stop_background_work(app, state, 5s));
    end_session();
    std::filesystem::remove_all(data);
    std::filesystem::remove_all(inbox);
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(inbox);
  }

  size_t uploads() const {
    size_t n = 0;
    for (auto& r : service.requests()) n += r.path == "/api/v1/ap/invoices/upload-and-extract";
    return n;
  }

  test::TempDir dir;
  std::filesystem::path data, inbox, scheduled;
  test::FakeService service;
  std::shared_ptr<test::RecordingEmitter> events = std::make_shared<test::RecordingEmitter>();
  std::unique_ptr<Runtime> runtime;
  AppHandlePtr app;
  AppStatePtr state;
};

TEST_F(Agent, FileInWatchedFolderIsUploadedOnceAndCopiesAreDuplicates) {
  seed();
  test::LogCapture logs(spdlog::level::info);
  start();
  ASSERT_TRUE(eventually([&] { return logs.contains("Startup: 1 active folder watchers initialized"); }));

  write_file(inbox / "invoice-001.pdf", "%PDF-1.4 invoice 001 total 1180");
  ASSERT_TRUE(eventually([&] { return events->payloads("entry-updated").size() == 1; }));
  EXPECT_EQ(count_of(state->db, "SELECT COUNT(*) FROM sync_history WHERE file_name = 'invoice-001.pdf'"), 1);
  EXPECT_EQ(uploads(), 1u);
  auto names = events->names();
  auto detected = std::find(names.begin(), names.end(), "file-detected");
  auto updated = std::find(names.begin(), names.end(), "entry-updated");
  ASSERT_NE(detected, names.end());
  EXPECT_LT(detected, updated);

  // The same bytes under another name: skipped, not uploaded again.
  std::filesystem::copy_file(inbox / "invoice-001.pdf", inbox / "copy-of-invoice.pdf");
  ASSERT_TRUE(eventually([&] { return logs.contains("Duplicate skipped: copy-of-invoice.pdf"); }));
  EXPECT_EQ(uploads(), 1u);
  EXPECT_EQ(count_of(state->db, "SELECT COUNT(*) FROM sync_history"), 1);
}

TEST_F(Agent, OutageParksFilesAndTheDrainSendsEachOnceWhenTheServiceReturns) {
  seed();
  // The service is down: every call fails to connect.
  service.set_reply("POST", "/api/v1/ap/invoices/upload-and-extract", {503, "down"});
  service.set_reply("GET", "/health", {503, "down"});
  service.set_reply("POST", "/api/v1/documents/classify", {503, "down"});
  start();
  // Health polling keeps failing until the breaker opens.
  ASSERT_TRUE(eventually([&] { return !state->circuit_breaker->is_online(); }, 30s));

  for (int i = 0; i < 3; ++i) write_file(inbox / fmt::format("parked-{}.pdf", i), fmt::format("%PDF parked {}", i));
  ASSERT_TRUE(eventually([&] { return count_of(state->db, "SELECT COUNT(*) FROM offline_queue") == 3; }));
  size_t uploads_while_down = uploads();

  service.set_reply("GET", "/health", {200, HEALTH_OK});
  service.set_reply("POST", "/api/v1/documents/classify", {200, CLASSIFIED});
  service.set_reply("POST", "/api/v1/ap/invoices/upload-and-extract", {200, EXTRACTED});
  ASSERT_TRUE(eventually([&] { return state->circuit_breaker->is_online(); }, 30s));
  ASSERT_TRUE(eventually([&] { return count_of(state->db, "SELECT COUNT(*) FROM offline_queue") == 0; }, 30s));
  EXPECT_EQ(uploads() - uploads_while_down, 3u);
  EXPECT_EQ(count_of(state->db, "SELECT COUNT(*) FROM sync_history"), 3);
  EXPECT_EQ(count_of(state->db, "SELECT COUNT(*) FROM sync_history WHERE extraction_completed_at IS NOT NULL"), 3);
  // The drain tells the page after its pass, which may end after the last row went.
  EXPECT_TRUE(eventually([&] { return !events->payloads("offline-queue-changed").empty(); }));
}

// Quit with an upload that the service never answers: the stop ends the transfer instead
// of waiting out its 60 s time-out, and the file is finished at the next start.
TEST_F(Agent, QuitDuringAHangingUploadIsPromptAndTheFileIsFinishedLater) {
  seed();
  service.set_reply("POST", "/api/v1/ap/invoices/upload-and-extract", {.hang = true});
  test::LogCapture logs(spdlog::level::info);
  start();
  ASSERT_TRUE(eventually([&] { return logs.contains("Startup: 1 active folder watchers initialized"); }));
  write_file(inbox / "held.pdf", "%PDF-1.4 held upload");
  ASSERT_TRUE(eventually([&] { return uploads() == 1; }));

  // Half the upload's time-out: without the abort the file would still be in progress.
  runtime->block_on(stop_background_work(app, state, 30s));
  EXPECT_TRUE(app->shutdown->idle()) << "the upload in flight was ended by the stop";
  end_session();

  service.set_reply("POST", "/api/v1/ap/invoices/upload-and-extract", {200, EXTRACTED});
  start();
  const std::string unfinished =
      "SELECT COUNT(*) FROM sync_history WHERE status = 'pending' AND extraction_completed_at IS NULL";
  EXPECT_TRUE(eventually([&] { return count_of(state->db, unfinished) == 0; }, 60s));
  EXPECT_EQ(count_of(state->db, "SELECT COUNT(*) FROM sync_history"), 1);
}

// A service that takes every upload and never answers: the held calls occupy network
// threads only, so the commands, which need the database and the blocking pool, answer at
// once, and the stop ends the held transfers instead of waiting for them.
TEST_F(Agent, UploadsHeldByASilentServiceDelayNeitherCommandsNorTheStop) {
  seed();
  service.set_reply("POST", "/api/v1/ap/invoices/upload-and-extract", {.hang = true});
  test::LogCapture logs(spdlog::level::info);
  start(1);  // real time: the files are quiet together and taken together
  ASSERT_TRUE(eventually([&] { return logs.contains("Startup: 1 active folder watchers initialized"); }));
  const auto staging = dir / "staging";
  std::filesystem::create_directories(staging);
  for (size_t i = 0; i < FILES_IN_FLIGHT; ++i)
    write_file(staging / fmt::format("held-{:02}.pdf", i), fmt::format("%PDF-1.4 held upload {}", i));
  for (size_t i = 0; i < FILES_IN_FLIGHT; ++i) {
    const auto name = fmt::format("held-{:02}.pdf", i);
    std::filesystem::rename(staging / name, inbox / name);
  }
  ASSERT_TRUE(eventually([&] { return uploads() == FILES_IN_FLIGHT; }, 60s)) << uploads() << " uploads held";
  // Each delivery is written as it is seen; on a busy disk those 64 writes are the set-up's
  // cost, not a command's, so the commands are timed once they are done.
  ASSERT_TRUE(eventually([&] {
    return count_of(state->db, "SELECT COUNT(*) FROM sync_history WHERE delivered_at IS NOT NULL") ==
           static_cast<int64_t>(FILES_IN_FLIGHT);
  }, 60s));

  const auto entry = test::query_text(state->db, "SELECT id FROM sync_history ORDER BY file_name LIMIT 1");
  ASSERT_TRUE(entry);
  struct Command {
    const char* name;
    Json args;
  };
  for (const auto& c : {Command{"get_settings", Json::object()}, Command{"get_queue", Json::object()},
                        Command{"export_history_csv", Json::object()},
                        Command{"get_file_preview", Json{{"entryId", *entry}}}}) {
    const auto began = std::chrono::steady_clock::now();
    auto r = runtime->block_on(dispatch_command(app, state, c.name, c.args));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(r) << c.name << ": " << r.error().full_text();
    // Well under the 60 s an upload's time-out would hold a command behind the held uploads,
    // and above what a loaded or sanitized run takes.
    EXPECT_LT(took, 10s) << c.name << " waited behind the held uploads";
  }

  const auto began = std::chrono::steady_clock::now();
  runtime->block_on(stop_background_work(app, state, 30s));
  // The held uploads were delivered, so the stop gives their replies its 1.5 s grace; the
  // bound is well under the 30 s the stop would wait for them, above a loaded or sanitized run.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << "the stop waited for the held uploads";
  EXPECT_TRUE(app->shutdown->idle()) << "a file was still in progress when the stop ended";
}

// Quit in the middle of a large folder pass: the pass ends at the stop, the files in
// flight are neither parked nor failed, and the next start takes every file once.
class QuitDuringAPass : public Agent {
 protected:
  static constexpr int FILES = 1500;
  static constexpr int ANSWERED = 100;  // classify calls answered before the service goes silent

  // The pass is begun by `begin_pass` (nothing: the start-up catch-up); `finish` takes
  // what is left after the next start. The files lie in `folder`.
  std::string errors() {
    auto text = test::query_text(state->db, "SELECT group_concat(file_name || ': ' || COALESCE(error_message, ''), "
                                            "'; ') FROM sync_history WHERE status = 'error'");
    return text ? *text : std::string();
  }

  void quit_during_pass(const std::filesystem::path& folder, const std::function<void()>& begin_pass,
                        const std::function<void()>& finish) {
    seed();
    for (int i = 0; i < FILES; ++i)
      write_file(folder / fmt::format("invoice-{:04}.pdf", i), fmt::format("%PDF-1.4 invoice {} total 1180", i));
    // Every file asks the service to classify it: the first calls are answered, then the
    // service stops answering, so the pass is caught with files in flight.
    auto calls = std::make_shared<std::atomic<int>>(0);
    service.set_handler("POST", "/api/v1/documents/classify", [calls](const test::RecordedRequest&) {
      return ++*calls <= ANSWERED ? test::FakeReply{200, CLASSIFIED} : test::FakeReply{.hang = true};
    });
    start();
    begin_pass();
    // The answered files are done before the stop: a reply the stop cuts short after its
    // upload went out would end its row as one whose outcome is unknown.
    const std::string done = "SELECT COUNT(*) FROM sync_history WHERE extraction_completed_at IS NOT NULL";
    ASSERT_TRUE(eventually([&] { return count_of(state->db, done) == ANSWERED && *calls > ANSWERED; }, 60s))
        << uploads() << " uploads, " << *calls << " classify calls";
    EXPECT_EQ(uploads(), static_cast<size_t>(ANSWERED));

    runtime->block_on(stop_background_work(app, state, 30s));
    EXPECT_TRUE(app->shutdown->idle()) << "a file was still in progress when the stop ended";
    const int64_t rows_at_stop = count_of(state->db, "SELECT COUNT(*) FROM sync_history");
    EXPECT_LE(rows_at_stop, ANSWERED + static_cast<int64_t>(FILES_IN_FLIGHT)) << "the pass went on after the stop";
    EXPECT_EQ(count_of(state->db, "SELECT COUNT(*) FROM offline_queue"), 0) << "files were parked by the stop";
    EXPECT_EQ(count_of(state->db, "SELECT COUNT(*) FROM sync_history WHERE status = 'error'"), 0) << errors();
    end_session();

    service.set_handler("POST", "/api/v1/documents/classify",
                        [](const test::RecordedRequest&) { return test::FakeReply{200, CLASSIFIED}; });
    start();
    finish();
    EXPECT_TRUE(eventually([&] { return count_of(state->db, done) == FILES; }, 120s))
        << count_of(state->db, done) << " of " << FILES << " files done";
    EXPECT_EQ(count_of(state->db, "SELECT COUNT(*) FROM sync_history"), FILES);
    EXPECT_EQ(count_of(state->db, "SELECT COUNT(DISTINCT file_name) FROM sync_history"), FILES);
    EXPECT_EQ(count_of(state->db, "SELECT COUNT(*) FROM sync_history WHERE status = 'error'"), 0) << errors();
    const auto sent = service.uploads_by_digest(UPLOAD_PATH);
    EXPECT_EQ(sent.size(), static_cast<size_t>(FILES));
    for (const auto& [digest, times] : sent) EXPECT_EQ(times, 1) << digest << " was sent " << times << " times";
  }
};

TEST_F(QuitDuringAPass, TheStartUpCatchUpEndsAtTheStopAndTheNextStartTakesEachFileOnce) {
  quit_during_pass(inbox, [] {}, [] {});
}

TEST_F(QuitDuringAPass, SyncAllEndsAtTheStopAndTheNextSyncAllTakesEachFileOnce) {
  quit_during_pass(
      scheduled,
      [&] {
        runtime->spawn([](AppHandlePtr app, AppStatePtr state) -> Task<void> {
          (void)co_await dispatch_command(app, state, "sync_all", Json::object());
        }(app, state));
      },
      [&] {
        auto r = runtime->block_on(dispatch_command(app, state, "sync_all", Json::object()));
        EXPECT_TRUE(r) << r.error().full_text();
      });
}

// A service that holds every classification until the test lets them go, counting how
// many it holds at once.
class HeldCalls {
 public:
  HeldCalls(test::FakeService& service, const std::string& path, test::FakeReply reply) {
    service.set_handler("POST", path, [s = s_, reply](const test::RecordedRequest&) {
      std::unique_lock l(s->m);
      s->most = std::max(s->most, ++s->held);
      s->cv.wait(l, [&] { return s->open; });
      --s->held;
      return reply;
    });
  }
  ~HeldCalls() { let_go(); }
  size_t held() const {
    std::lock_guard l(s_->m);
    return s_->held;
  }
  size_t most() const {
    std::lock_guard l(s_->m);
    return s_->most;
  }
  void let_go() {
    {
      std::lock_guard l(s_->m);
      s_->open = true;
    }
    s_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    size_t held = 0, most = 0;
    bool open = false;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// Two folder passes over the same folder at once, started by the commands: together they
// keep the window full and never hold more than it, and each file goes out once.
TEST_F(Agent, FolderPassesShareTheWindowAndTakeEachFileOnce) {
  seed();
  constexpr size_t FILES = 3 * FILES_IN_FLIGHT;
  for (size_t i = 0; i < FILES; ++i)
    write_file(scheduled / fmt::format("invoice-{:03}.pdf", i), fmt::format("%PDF-1.4 invoice {} total 1180", i));
  HeldCalls classify(service, "/api/v1/documents/classify", {200, CLASSIFIED});
  start();
  // Each pass's answer comes on a runtime thread: handed over through a promise.
  auto pass = [](AppHandlePtr app, AppStatePtr state, std::shared_ptr<std::promise<Result<OrderedJson>>> out)
      -> Task<void> {
    std::string name = "sync_folder";
    Json args{{"folderId", "s1"}};
    auto r = co_await dispatch_command(app, state, std::move(name), std::move(args));
    out->set_value(std::move(r));
  };
  auto first = std::make_shared<std::promise<Result<OrderedJson>>>();
  auto second = std::make_shared<std::promise<Result<OrderedJson>>>();
  auto first_answer = first->get_future(), second_answer = second->get_future();
  runtime->spawn(pass(app, state, first));
  runtime->spawn(pass(app, state, second));

  // The window is full: exactly its width of files has a row, the others wait unstarted.
  ASSERT_TRUE(eventually([&] { return classify.held() == FILES_IN_FLIGHT; }, 60s)) << classify.held() << " held";
  EXPECT_EQ(count_of(state->db, "SELECT COUNT(*) FROM sync_history"), static_cast<int64_t>(FILES_IN_FLIGHT));
  classify.let_go();
  ASSERT_EQ(first_answer.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(second_answer.wait_for(60s), std::future_status::ready);
  const Result<OrderedJson> answers[] = {first_answer.get(), second_answer.get()};

  EXPECT_LE(classify.most(), FILES_IN_FLIGHT);
  EXPECT_LE(state->sync_engine->window().most_in_flight(), FILES_IN_FLIGHT);
  EXPECT_EQ(count_of(state->db, "SELECT COUNT(*) FROM sync_history"), static_cast<int64_t>(FILES));
  const auto sent = service.uploads_by_digest(UPLOAD_PATH);
  EXPECT_EQ(sent.size(), FILES);
  for (const auto& [digest, times] : sent) EXPECT_EQ(times, 1) << digest;

  // Between them the passes took every file once: a file one pass took is a duplicate
  // for the other.
  uint32_t queued = 0, duplicates = 0;
  for (const auto* r : {&answers[0], &answers[1]}) {
    ASSERT_TRUE(*r) << r->error().full_text();
    EXPECT_EQ((**r)["processed"], FILES);
    EXPECT_EQ((**r)["errors"], 0);
    queued += (**r)["queued"].get<uint32_t>();
    duplicates += (**r)["skipped_duplicates"].get<uint32_t>();
  }
  EXPECT_EQ(queued, FILES);
  EXPECT_EQ(duplicates, FILES);

}

TEST_F(Agent, SpooledCopiesLiveExactlyAsLongAsTheirQueueItems) {
  // The data folder where the spool of parked archive files lives.
  test::ScopedEnv xdg("XDG_DATA_HOME", (dir / "xdg").string());
  data = dir / "xdg" / APP_IDENTIFIER;
  std::filesystem::create_directories(data);
  const auto kept = data / "spool" / "slot-kept" / "a.pdf";
  const auto stale = data / "spool" / "slot-stale" / "b.pdf";
  std::filesystem::create_directories(kept.parent_path());
  std::filesystem::create_directories(stale.parent_path());
  write_file(kept, "%PDF parked from an archive");
  write_file(stale, "%PDF whose queue item went with its folder");
  seed(fmt::format("INSERT INTO offline_queue (id, folder_config_id, profile_id, file_path, file_hash, file_name, "
                   "file_size_bytes, file_extension, queued_at, created_at) VALUES ('oq-1', 'f1', 'p1', '{}', '{}', "
                   "'a.pdf', 27, 'pdf', '2026-01-01T00:00:00+00:00', 'x')",
                   kept.string(), sha256_hex("%PDF parked from an archive")));
  test::LogCapture logs(spdlog::level::info);
  start();
  EXPECT_FALSE(std::filesystem::exists(stale.parent_path())) << "no queue item names it";
  EXPECT_TRUE(logs.contains("Removed 1 spooled files no queue item names"));

  // The drain sends the kept copy (so it survived start-up) and then removes it.
  ASSERT_TRUE(eventually([&] { return count_of(state->db, "SELECT COUNT(*) FROM offline_queue") == 0; }, 30s));
  // The copy goes right after its row, outside the database lock.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(kept.parent_path()); }));
  EXPECT_EQ(uploads(), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(data / "spool"));
}

TEST_F(Agent, LockedFileIsWaitedForVanishedAndUnroutedFilesAreDropped) {
  seed();
  test::LogCapture logs(spdlog::level::debug);
  start();
  // After the start-up sync of the folder, which takes what it finds without the watcher's
  // lock wait.
  ASSERT_TRUE(eventually([&] { return logs.contains("Startup sync for folder f1:"); }));

  // Another process holds the file open for writing; it is taken once closed.
  auto held = inbox / "held.pdf";
  int fd = ::open(held.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "%PDF held", 9), 9);
  pid_t child = fork();
  if (child == 0) {
    ::sleep(2);  // keeps the inherited write descriptor open
    _exit(0);
  }
  ::close(fd);
  ASSERT_TRUE(eventually([&] { return logs.contains("File locked, retry 1/15"); }));
  EXPECT_EQ(uploads(), 0u);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(eventually([&] { return uploads() == 1; }));

  // Created and gone before it was taken: not waited for.
  write_file(inbox / "flash.pdf", "%PDF flash");
  std::filesystem::remove(inbox / "flash.pdf");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count_of(state->db, "SELECT COUNT(*) FROM sync_history WHERE file_name = 'flash.pdf'"), 0);
}

TEST_F(Agent, FileInNoFolderIsDropped) {
  seed();
  test::LogCapture logs(spdlog::level::info);
  start();
  auto stray = dir / "stray.pdf";
  write_file(stray, "%PDF stray");
  // On the agent's own runtime, as the processing loop runs it: its threads end before the
  // runtime's pool goes, so nothing can still be posting to that pool at tear-down.
  runtime->block_on(process_stable_paths(app, {stray.string()}, state->db, state->sync_engine));
  EXPECT_TRUE(logs.contains("No folder config found for file: " + stray.string()));
  EXPECT_EQ(uploads(), 0u);
}

// A FIFO put in a document's place after the watcher admitted its path neither holds a
// thread nor gets read: each is skipped with a log line, and the pool is free for the
// next document.
TEST_F(Agent, AFifoSwappedInAfterAdmissionIsSkippedWithoutWaiting) {
  seed();
  test::LogCapture logs(spdlog::level::info);
  start();
  ASSERT_TRUE(eventually([&] { return logs.contains("Startup sync for folder f1:"); }));
  // More FIFOs than the blocking pool has threads: one thread held by each would stop it.
  // The pass is handed the paths as admitted; no document is written there first, which
  // the running watcher could take (and fingerprint) before the swap on a slow build.
  std::vector<std::string> paths;
  for (int i = 0; i < 8; ++i) {
    const auto p = inbox / fmt::format("scan{}.pdf", i);
    ASSERT_EQ(::mkfifo((dir / "swap.fifo").c_str(), 0600), 0);
    std::filesystem::rename(dir / "swap.fifo", p);
    paths.push_back(p.string());
  }
  std::atomic<bool> done{false};
  std::thread pass([&] {
    runtime->block_on(process_stable_paths(app, paths, state->db, state->sync_engine));
    done = true;
  });
  const bool returned = eventually([&] { return done.load(); });
  if (!returned) {
    // Lets a blocked open go, so the test ends and reports instead of hanging.
    for (const auto& p : paths) ::close(::open(p.c_str(), O_WRONLY | O_NONBLOCK));
  }
  pass.join();
  ASSERT_TRUE(returned) << "a pass waited on a FIFO";
  for (const auto& p : paths)
    EXPECT_TRUE(logs.contains(fmt::format("Failed to hash {}: Failed to open file for hashing: {}",
                                          std::filesystem::path(p).filename().string(), p)))
        << p;
  EXPECT_EQ(count_of(state->db, "SELECT COUNT(*) FROM sync_history WHERE file_name LIKE 'scan%'"), 0);
  // The page hears of each, with the reason the system gave.
  std::set<std::string> told;
  for (const auto& p : events->payloads("entry-updated")) {
    EXPECT_EQ(p["status"], "error") << p.dump();
    EXPECT_EQ(p["error_message"], "The file could not be read: Not a regular file") << p.dump();
    told.insert(p["file_name"].get<std::string>());
  }
  std::set<std::string> swapped;
  for (const auto& p : paths) swapped.insert(std::filesystem::path(p).filename().string());
  EXPECT_EQ(told, swapped);

  write_file(inbox / "after.pdf", "%PDF written after the FIFOs");
  EXPECT_TRUE(eventually([&] { return uploads() == 1; }));
}

TEST_F(Agent, ScheduledFoldersAreRegisteredAtStartAndSyncedInTurn) {
  seed();
  test::LogCapture logs(spdlog::level::info);
  write_file(scheduled / "bill.pdf", "%PDF scheduled bill");
  start();
  ASSERT_TRUE(eventually([&] { return logs.contains("Startup: 2 scheduled folder tasks initialized"); }));
  // A folder added after start is not registered.
  test::exec_sql(state->db,
       "INSERT INTO folder_configs (id, profile_id, entity_id, folder_path, display_name, watch_mode, "
       "schedule_interval) VALUES ('late', 'p1', 'e1', '/nowhere', 'Late', 'scheduled', '1h');");
  // Both due folders in one call: the missing one fails, the other still syncs.
  runtime->block_on(run_scheduled_sync(app, {"s2", "s1"}, state->sync_engine, state->db));
  auto text = logs.joined();
  auto s2 = text.find("Scheduler: triggering sync for folder s2");
  auto s1 = text.find("Scheduler: triggering sync for folder s1");
  ASSERT_NE(s2, std::string::npos);
  ASSERT_NE(s1, std::string::npos);
  EXPECT_LT(s2, s1);
  EXPECT_TRUE(logs.contains("Scheduler: sync complete for s1: 1 processed, 1 queued"));
  EXPECT_EQ(uploads(), 1u);
  EXPECT_FALSE(logs.contains("added task for folder late"));
}

TEST_F(Agent, AnArchiveDroppedIntoAWatchedFolderIsUnpacked) {
  seed();
  test::LogCapture logs(spdlog::level::info);
  start();
  ASSERT_TRUE(eventually([&] { return logs.contains("Startup: 1 active folder watchers initialized"); }));
  // Written elsewhere and moved in whole, as a download finishes.
  write_zip(dir / "bundle.zip", {{"a.pdf", "%PDF-1.4 first from the archive"},
                                 {"docs/b.pdf", "%PDF-1.4 second from the archive"}});
  std::filesystem::rename(dir / "bundle.zip", inbox / "bundle.zip");
  ASSERT_TRUE(eventually([&] { return count_of(state->db, "SELECT COUNT(*) FROM sync_history") == 2; }));
  ASSERT_TRUE(eventually([&] { return uploads() == 2; }));
  EXPECT_EQ(count_of(state->db, "SELECT COUNT(*) FROM sync_history WHERE file_name IN ('a.pdf', 'b.pdf')"), 2);
  EXPECT_EQ(count_of(state->db, "SELECT COUNT(*) FROM sync_history WHERE file_name = 'bundle.zip'"), 0)
      << "the archive itself gets no row";
  for (const auto& r : service.requests()) {
    if (auto part = r.part("file")) {
      EXPECT_NE(part->filename, "bundle.zip");
    }
  }
}

// Archive failures reach the page by the path that found them, and each counts as an
// error of its pass.
std::vector<Json> archive_notes(const test::RecordingEmitter& events, const std::string& archive) {
  std::vector<Json> out;
  for (const auto& p : events.payloads(SYNC_PROGRESS_EVENT))
    if (p.value("current_file", Json()) == archive && p.contains("error_message")) out.push_back(p);
  return out;
}

// The watcher finds an archive the disk has no room for: the page hears of it once, as an
// error, and the archive is unpacked by itself once there is room again.
TEST_F(Agent, AnArchiveWithNoRoomFoundByTheWatcherIsToldAndUnpackedOnceThereIsRoom) {
  test::SmallFileSystem disk(data, "96m");
  if (!disk.mounted()) GTEST_SKIP() << "a tmpfs needs root";
  seed();
  test::LogCapture logs(spdlog::level::info);
  start();
  ASSERT_TRUE(eventually([&] { return logs.contains("Startup: 1 active folder watchers initialized"); }));
  // Less free than an extraction leaves to spare; the database still has room.
  write_file(data / "filler", std::string(40 << 20, 'x'));
  write_zip(dir / "bills.zip", {{"a.pdf", "%PDF-1.4 a bill in an archive"}});
  std::filesystem::rename(dir / "bills.zip", inbox / "bills.zip");
  ASSERT_TRUE(eventually([&] { return !archive_notes(*events, "bills.zip").empty(); })) << logs.joined();
  const auto told = archive_notes(*events, "bills.zip");
  EXPECT_EQ(told[0]["error_message"], NO_SPACE_SUMMARY);
  EXPECT_EQ(told[0]["errors"], 1);
  EXPECT_EQ(uploads(), 0u);

  std::filesystem::remove(data / "filler");
  ASSERT_TRUE(eventually([&] { return uploads() == 1; })) << logs.joined();
  EXPECT_EQ(count_of(state->db, "SELECT COUNT(*) FROM sync_history WHERE file_name = 'a.pdf'"), 1);
  EXPECT_EQ(archive_notes(*events, "bills.zip").size(), 1u) << "told once";
}

// The start-up's pass finds an archive inside an archive, and a damaged one, before the
// workspace page has loaded: the page that loads afterwards still hears of both, the
// nested one by both names.
TEST_F(Agent, ArchiveFailuresFoundAtStartUpReachThePageThatLoadsAfterwards) {
  seed();
  write_zip(inbox / "bills.zip", {{"a.pdf", "%PDF-1.4 a bill beside an archive"}, {"2026/inner_s1.zip", "PK"}});
  write_file(inbox / "broken.zip", "PK not an archive after all");
  events->page_loads_later();
  test::LogCapture logs(spdlog::level::info);
  start();
  ASSERT_TRUE(eventually([&] { return logs.contains("Sync complete for folder f1:"); })) << logs.joined();
  EXPECT_TRUE(logs.contains("Sync complete for folder f1: 2 processed, 1 queued, 0 duplicates, 2 errors"))
      << logs.joined();
  events->page_loads();
  const auto nested = archive_notes(*events, "bills.zip");
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(nested[0]["error_message"], "bills.zip: inner_s1.zip is an archive inside an archive \u2014 extract it yourself");
  const auto damaged = archive_notes(*events, "broken.zip");
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_EQ(damaged[0]["error_message"], "Failed to extract ZIP: Failed to read ZIP archive");
}

// What a crash left: a row never sent, one whose file went, one whose upload went out with
// no reply seen, rows that rightly wait for the user, a file saved while the agent was
// down and an extraction folder cut short.
TEST_F(Agent, StartUpFinishesWhatACrashLeftAndTakesFilesSavedMeanwhile) {
  const std::string unsent = "%PDF-1.4 inserted, never sent";
  const std::string sent = "%PDF-1.4 sent, reply lost";
  write_file(inbox / "unsent.pdf", unsent);
  write_file(inbox / "saved-meanwhile.pdf", "%PDF-1.4 saved while the agent was down");
  const auto spooled = data / "spool" / "slot-sent" / "sent.pdf";
  std::filesystem::create_directories(spooled.parent_path());
  write_file(spooled, sent);
  const auto leftover = data / "extraction" / "0b6f4c9e-1d2a-4c3b-9a8e-7f6d5c4b3a21";
  std::filesystem::create_directories(leftover);
  write_file(leftover / "inner.pdf", "%PDF-1.4 unpacked before the crash");
  // A 'pending' row of a file in the inbox; `column` and `value` add one more column.
  auto row = [&](const std::string& id, const std::string& name, const std::string& hash,
                 const std::string& column = "", const std::string& value = "") {
    return fmt::format("INSERT INTO sync_history (id, folder_config_id, profile_id, entity_id, file_path, file_name, "
                       "file_hash, file_size_bytes, file_extension, classified_as, classification_confidence, "
                       "classification_source, status, detected_at, created_at{}) VALUES ('{}', 'f1', 'p1', 'e1', "
                       "'{}', '{}', '{}', 10, 'pdf', 'ap_invoice', 0.9, 'local_heuristic', 'pending', "
                       "'2026-04-01T09:00:00+00:00', '2026-04-01T09:00:00+00:00'{});",
                       column.empty() ? "" : ", " + column, id, (inbox / name).string(), name, hash,
                       column.empty() ? "" : ", '" + value + "'");
  };
  seed(row("r-unsent", "unsent.pdf", sha256_hex(unsent)) + row("r-gone", "gone.pdf", sha256_hex("gone")) +
       row("r-sent", "sent.pdf", sha256_hex(sent), "uploaded_at, delivered_at",
           "2026-04-01T09:00:01+00:00', '2026-04-01T09:00:02+00:00") +
       row("r-review", "review.pdf", sha256_hex("review"), "extraction_completed_at", "2026-04-01T09:00:02+00:00") +
       row("r-bank", "bank.csv", sha256_hex("bank"), "error_message", NO_BANK_ACCOUNT_MESSAGE) +
       fmt::format("INSERT INTO offline_queue (id, folder_config_id, profile_id, file_path, file_hash, file_name, "
                   "file_size_bytes, file_extension, queued_at, created_at) VALUES ('oq-sent', 'f1', 'p1', '{}', "
                   "'{}', 'sent.pdf', 10, 'pdf', '2026-04-01T09:00:00+00:00', 'x');",
                   spooled.string(), sha256_hex(sent)));
  test::LogCapture logs(spdlog::level::info);
  start();
  EXPECT_FALSE(std::filesystem::exists(leftover)) << "leftover extraction folders go at start-up";
  EXPECT_TRUE(std::filesystem::is_directory(data / "extraction"));
  EXPECT_FALSE(std::filesystem::exists(spooled.parent_path())) << "the lost reply's copy goes with its item";

  auto status = [&](const std::string& id) {
    return test::query_text(state->db, "SELECT status || '|' || COALESCE(error_message, '') || '|' || "
                                       "(extraction_completed_at IS NOT NULL) FROM sync_history WHERE id = '" + id +
                                           "'")
        .value_or("<none>");
  };
  ASSERT_TRUE(eventually([&] { return status("r-unsent") == "pending||1"; }, 30s)) << status("r-unsent");
  ASSERT_TRUE(eventually([&] {
    return count_of(state->db, "SELECT COUNT(*) FROM sync_history WHERE file_name = 'saved-meanwhile.pdf' AND "
                               "extraction_completed_at IS NOT NULL") == 1;
  }, 30s));
  EXPECT_EQ(status("r-gone"), "error|File no longer exists: " + (inbox / "gone.pdf").string() + "|0");
  EXPECT_EQ(status("r-sent"), std::string("error|") + UPLOAD_REPLY_LOST_MESSAGE + "|0");
  EXPECT_EQ(status("r-review"), "pending||1");
  EXPECT_EQ(status("r-bank"), std::string("pending|") + NO_BANK_ACCOUNT_MESSAGE + "|0");
  EXPECT_EQ(count_of(state->db, "SELECT COUNT(*) FROM offline_queue"), 0);
  EXPECT_EQ(uploads(), 2u) << "the unsent row and the file saved meanwhile; nothing sent twice";
  for (const auto& r : service.requests()) {
    if (auto part = r.part("file")) {
      EXPECT_NE(part->content, sent);
    }
  }
}

// Documents kept from archives across a stop: one whose entry waits is finished from its
// copy and kept; copies whose entries were decided meanwhile, or that no entry names, go.
TEST_F(Agent, StartUpKeepsOnlyTheArchivedDocumentsThatWait) {
  // Slots are named as the archive step names them.
  const auto kept = data / "archived" / "3f2b8c1e-0d4a-4e5f-9a6b-7c8d9e0f1a2b" / "waiting.pdf";
  const auto decided = data / "archived" / "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d" / "decided.pdf";
  const auto orphan = data / "archived" / "01234567-89ab-4cde-8f01-23456789abcd" / "orphan.pdf";
  for (const auto& copy : {kept, decided, orphan}) {
    std::filesystem::create_directories(copy.parent_path());
    write_file(copy, "%PDF-1.4 " + copy.filename().string());
  }
  auto row = [&](const std::string& id, const std::filesystem::path& copy, const std::string& status) {
    return fmt::format("INSERT INTO sync_history (id, folder_config_id, profile_id, entity_id, file_path, file_name, "
                       "file_hash, file_size_bytes, file_extension, classified_as, classification_confidence, "
                       "classification_source, status, detected_at, created_at) VALUES ('{}', 'f1', 'p1', 'e1', "
                       "'{}', '{}', '{}', 10, 'pdf', 'ap_invoice', 0.9, 'local_heuristic', '{}', "
                       "'2026-04-01T09:00:00+00:00', '2026-04-01T09:00:00+00:00');",
                       id, copy.string(), copy.filename().string(), sha256_hex(test::read_file(copy)), status);
  };
  seed(row("r-waiting", kept, "pending") + row("r-decided", decided, "rejected"));
  start();
  EXPECT_FALSE(std::filesystem::exists(decided.parent_path()));
  EXPECT_FALSE(std::filesystem::exists(orphan.parent_path()));
  ASSERT_TRUE(eventually([&] {
    return count_of(state->db, "SELECT COUNT(*) FROM sync_history WHERE id = 'r-waiting' AND status = 'pending' AND "
                               "extraction_completed_at IS NOT NULL") == 1;
  }, 30s)) << "the interrupted entry is finished from its copy";
  EXPECT_EQ(uploads(), 1u);
  EXPECT_TRUE(std::filesystem::exists(kept)) << "it still waits for review";
}

// `n` settled rows of the inbox's folder, created one second apart from `first`:
// waiting for review with their extraction, posted, failed after the upload with no
// result (outcome unknown), rejected.
std::string settled_rows(int n, const std::string& first = "2026-03-01 00:00:00") {
  return fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
      "INSERT INTO sync_history (id, folder_config_id, profile_id, entity_id, file_path, file_name, file_hash, "
      "file_size_bytes, file_extension, status, detected_at, created_at, uploaded_at, extraction_completed_at, "
      "vendor_name) SELECT 'settled-' || i, 'f1', 'p1', 'e1', '/gone/settled-' || i || '.pdf', "
      "'settled-' || i || '.pdf', 'hash-' || i, 10, 'pdf', "
      "CASE i % 4 WHEN 0 THEN 'pending' WHEN 1 THEN 'auto_posted' WHEN 2 THEN 'error' ELSE 'rejected' END, t, t, t, "
      "CASE i % 4 WHEN 2 THEN NULL ELSE t END, 'Vendor ' || i || ' of a name long enough to fill pages' FROM "
      "(SELECT i, strftime('%Y-%m-%dT%H:%M:%S+00:00', '{}', '+' || i || ' seconds') AS t FROM n);",
      n - 1, first);
}

// An older file, without the index of the rows in flight, whose rows in flight lie among
// a long settled history: the start-up makes the index, and its recovery settles or
// finishes every row in flight, oldest first, and leaves every settled row as it was.
TEST_F(Agent, StartUpRecoveryFindsEveryRowInFlightAmongASettledHistory) {
  const std::string early = "%PDF-1.4 cut short before the first settled row";
  const std::string late = "%PDF-1.4 cut short among the settled rows";
  write_file(inbox / "early.pdf", early);
  write_file(inbox / "late.pdf", late);
  auto row = [&](const std::string& id, const std::string& name, const std::string& hash, const std::string& created,
                 const std::string& more_columns = "", const std::string& more_values = "") {
    return fmt::format("INSERT INTO sync_history (id, folder_config_id, profile_id, entity_id, file_path, file_name, "
                       "file_hash, file_size_bytes, file_extension, status, detected_at, created_at{}) VALUES ('{}', "
                       "'f1', 'p1', 'e1', '{}', '{}', '{}', 10, 'pdf', 'pending', '{}', '{}'{});",
                       more_columns, id, (inbox / name).string(), name, hash, created, created, more_values);
  };
  seed(settled_rows(4000) + row("r-late", "late.pdf", sha256_hex(late), "2026-03-01T00:30:00+00:00") +
       row("r-early", "early.pdf", sha256_hex(early), "2026-02-28T23:00:00+00:00") +
       row("r-lost", "lost.pdf", sha256_hex("lost"), "2026-03-01T00:10:00+00:00", ", uploaded_at, delivered_at",
           ", '2026-03-01T00:10:01+00:00', '2026-03-01T00:10:02+00:00'") +
       row("r-bank", "bank.csv", sha256_hex("bank"), "2026-03-01T00:20:00+00:00", ", error_message",
           fmt::format(", '{}'", NO_BANK_ACCOUNT_MESSAGE)) +
       "DROP INDEX idx_history_in_flight;");
  test::LogCapture logs(spdlog::level::info);
  start();
  EXPECT_EQ(count_of(state->db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_history_in_flight'"), 1);
  EXPECT_TRUE(eventually([&] { return logs.contains("Startup: finishing 2 interrupted files"); }));
  auto status = [&](const std::string& id) {
    return test::query_text(state->db, "SELECT status || '|' || COALESCE(error_message, '') || '|' || "
                                       "(extraction_completed_at IS NOT NULL) FROM sync_history WHERE id = '" + id +
                                           "'")
        .value_or("<none>");
  };
  ASSERT_TRUE(eventually([&] { return status("r-early") == "pending||1" && status("r-late") == "pending||1"; }, 30s))
      << status("r-early") << " " << status("r-late");
  EXPECT_EQ(status("r-lost"), std::string("error|") + UPLOAD_REPLY_LOST_MESSAGE + "|0");
  EXPECT_EQ(status("r-bank"), std::string("pending|") + NO_BANK_ACCOUNT_MESSAGE + "|0");
  EXPECT_EQ(uploads(), 2u);
  std::vector<std::string> order;
  for (const auto& r : service.requests())
    if (r.path == "/api/v1/ap/invoices/upload-and-extract") order.push_back(r.part("file").value().content);
  // Handed to the window oldest first, and then sent side by side.
  std::vector<std::string> both{early, late};
  std::sort(order.begin(), order.end());
  std::sort(both.begin(), both.end());
  EXPECT_EQ(order, both);
  EXPECT_EQ(test::query_text(state->db,
                             "SELECT group_concat(n, ' ') FROM (SELECT status || ':' || done || ':' || COUNT(*) AS n "
                             "FROM (SELECT status, extraction_completed_at IS NOT NULL AS done FROM sync_history "
                             "WHERE id LIKE 'settled-%') GROUP BY status, done ORDER BY status)"),
            "auto_posted:1:1000 error:0:1000 pending:1:1000 rejected:1:1000");
}

// A burst of reads fills the connection's cache of decrypted pages; once the agent has
// had nothing to do for a moment the cache goes back, and the pages read the same.
TEST_F(Agent, AnIdleAgentGivesBackWhatABurstOfReadsKept) {
  seed(settled_rows(4000));
  start(20);
  auto cache_used = [&] {
    return test::run([](DatabasePtr db) -> Task<int> {
      auto lock = co_await db->lock_to_read();
      int used = 0, highest = 0;
      sqlite3_db_status(lock->raw(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
      co_return used;
    }(state->db));
  };
  const HistoryQuery last_page{std::nullopt, std::nullopt, 80, 50};
  const auto before = test::run(state->history_repo.list_history_page(last_page));
  ASSERT_TRUE(before);
  // The burst and its cache are read under one lock: on a slow build the agent could
  // otherwise go idle between the two and give the cache back before it was measured.
  const auto [rows, burst] = test::run([](DatabasePtr db) -> Task<std::pair<int64_t, int>> {
    auto lock = co_await db->lock_to_read();
    auto st = lock->prepare("SELECT COUNT(*) FROM sync_history WHERE vendor_name LIKE '%fill%'");
    const int64_t rows = st && *st->step() ? st->int64(0).value_or(-1) : -1;
    int used = 0, highest = 0;
    sqlite3_db_status(lock->raw(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
    co_return std::pair{rows, used};
  }(state->db));
  EXPECT_EQ(rows, 4000);
  ASSERT_GT(burst, 256 << 10);
  // Polled slowly: every look takes the lock, which counts as use.
  bool released = false;
  for (int i = 0; i < 100 && !released; ++i) {
    std::this_thread::sleep_for(200ms);
    released = cache_used() < burst / 4;
  }
  EXPECT_TRUE(released) << "the cache kept " << cache_used() << " bytes";
  const auto after = test::run(state->history_repo.list_history_page(last_page));
  ASSERT_TRUE(after);
  ASSERT_EQ(after->items.size(), before->items.size());
  for (size_t i = 0; i < after->items.size(); ++i) EXPECT_EQ(after->items[i].id, before->items[i].id);
  EXPECT_EQ(after->total, before->total);
}

TEST_F(Agent, ADeletedRealtimeFolderIsWatchedAgainWhenItIsBackAndSynced) {
  seed();
  test::LogCapture logs(spdlog::level::info);
  start();
  ASSERT_TRUE(eventually([&] { return logs.contains("Startup: 1 active folder watchers initialized"); }));
  auto watching = [&] { return is_watching("f1"); };
  ASSERT_TRUE(watching());

  std::filesystem::remove_all(inbox);
  // The watch's own report and the re-arming pass race to notice it; either says so.
  ASSERT_TRUE(eventually([&] { return logs.contains("Watch lost for folder f1: " + inbox.string() + " "); }));
  EXPECT_FALSE(watching());

  // The folder comes back already holding a file, which no watch can have seen.
  auto staging = dir / "staging";
  std::filesystem::create_directories(staging);
  write_file(staging / "while-away.pdf", "%PDF written while the folder was away");
  std::filesystem::rename(staging, inbox);
  ASSERT_TRUE(eventually([&] { return watching(); }));
  ASSERT_TRUE(eventually([&] {
    return count_of(state->db, "SELECT COUNT(*) FROM sync_history WHERE file_name = 'while-away.pdf'") == 1;
  }));
  EXPECT_TRUE(eventually([&] { return logs.contains("Folder f1 synced after it was watched again"); }));

  write_file(inbox / "after.pdf", "%PDF written once it was watched again");
  ASSERT_TRUE(eventually([&] {
    return count_of(state->db, "SELECT COUNT(*) FROM sync_history WHERE file_name = 'after.pdf'") == 1;
  }));
  EXPECT_TRUE(eventually([&] { return uploads() == 2; }));
}

// The truth of a watch, in the three ways a realtime folder's path can fail to name the
// folder being watched: it is reported not watched, and watched (and synced) once the
// path names a folder.
TEST_F(Agent, ARealtimeFolderIsWatchedOnlyWhileItsPathNamesIt) {
  const auto share = dir / "share";
  const auto box = share / "box";
  struct Case {
    const char* what;
    bool there_at_start;
    bool active_at_start;
    std::function<void()> after_start;  // what makes the path name no folder
  };
  const std::vector<Case> cases = {
      {"missing at start", false, true, [] {}},
      {"its parent renamed", true, true, [&] { std::filesystem::rename(share, dir / "share-old"); }},
      {"switched on while missing", false, false,
       [this] { ASSERT_TRUE(test::run(toggle_folder_active(state, "f9", true))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(data);
    std::filesystem::remove_all(share);
    std::filesystem::remove_all(dir / "share-old");
    std::filesystem::create_directories(data);
    if (c.there_at_start) std::filesystem::create_directories(box);
    seed(fmt::format("INSERT INTO folder_configs (id, profile_id, entity_id, folder_path, display_name, watch_mode, "
                     "is_active) VALUES ('f9', 'p1', 'e1', '{}', 'Share', 'realtime', {});",
                     box.string(), c.active_at_start ? 1 : 0));
    test::LogCapture logs(spdlog::level::info);
    start();
    auto watching = [&] { return is_watching("f9"); };
    ASSERT_TRUE(eventually([&] { return logs.contains("Startup: "); }));
    c.after_start();
    EXPECT_FALSE(watching());

    // The path names a folder again, one that already holds a file no watch has seen.
    auto staging = dir / "staging";
    std::filesystem::create_directories(staging);
    write_file(staging / "found.pdf", fmt::format("%PDF found in the share, {}", c.what));
    std::filesystem::create_directories(share);
    std::filesystem::rename(staging, box);
    ASSERT_TRUE(eventually([&] { return watching(); }));
    ASSERT_TRUE(eventually([&] {
      return count_of(state->db, "SELECT COUNT(*) FROM sync_history WHERE file_name = 'found.pdf'") == 1;
    }));
    write_file(box / "later.pdf", fmt::format("%PDF written once watched, {}", c.what));
    if (std::filesystem::exists(dir / "share-old" / "box"))
      write_file(dir / "share-old" / "box" / "left-behind.pdf", "%PDF in the folder that moved away");
    ASSERT_TRUE(eventually([&] {
      return count_of(state->db, "SELECT COUNT(*) FROM sync_history WHERE file_name = 'later.pdf'") == 1;
    }));
    EXPECT_EQ(count_of(state->db, "SELECT COUNT(*) FROM sync_history WHERE file_name = 'left-behind.pdf'"), 0);
    EXPECT_TRUE(eventually([&] { return uploads() == 2; }));
    runtime->block_on(stop_background_work(app, state, 5s));
    end_session();
    service.clear_requests();
  }
}

// Files another program is still writing when the agent starts: the start-up pass takes
// neither half-written, and each is uploaded once, whole. One writer holds the file open
// (a lease tells); the other is another user's, which no lease can tell about, and pauses
// between its writes.
TEST_F(Agent, FilesStillBeingWrittenAtStartAreEachUploadedOnceWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  seed();
  const std::string held_text = "%PDF-1.4 held open: first half | second half";
  const std::string slow_text = "%PDF-1.4 slow scanner: page 1 | page 2 | page 3 | page 4";
  const auto held = inbox / "held.pdf";
  const auto slow = inbox / "slow.pdf";

  int fd = ::open(held.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, held_text.data(), 20), 20);
  pid_t child = fork();
  if (child == 0) {
    ::usleep(1'500'000);
    (void)!::write(fd, held_text.data() + 20, held_text.size() - 20);
    _exit(0);
  }
  ::close(fd);
  const auto pages = [&] {
    std::vector<std::string> out;
    for (size_t at = 0; at < slow_text.size(); at += 14) out.push_back(slow_text.substr(at, 14));
    return out;
  }();
  write_file(slow, pages[0]);
  ASSERT_EQ(::chown(slow.c_str(), 65534, 65534), 0);
  std::thread writer([&] {
    for (size_t i = 1; i < pages.size(); ++i) {
      std::this_thread::sleep_for(700ms);
      std::ofstream(slow, std::ios::app | std::ios::binary) << pages[i];
    }
  });
  // The agent's threads, made from this one, run without CAP_LEASE, as an ordinary user's.
  test::LeaseCapabilityDropped no_lease;
  ASSERT_TRUE(no_lease.ok());
  test::LogCapture logs(spdlog::level::info);
  start(1);  // real time: the writers' pauses are real
  writer.join();
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(eventually([&] { return uploads() == 2; }, 60s));
  std::this_thread::sleep_for(3s);  // a second upload would come by now
  std::map<std::string, int> sent;
  for (const auto& r : service.requests())
    if (auto part = r.part("file"); part && r.path == "/api/v1/ap/invoices/upload-and-extract") ++sent[part->content];
  EXPECT_EQ(sent, (std::map<std::string, int>{{held_text, 1}, {slow_text, 1}}));
  EXPECT_EQ(count_of(state->db, "SELECT COUNT(*) FROM sync_history"), 2);
}

// A huge file takes its time to fingerprint; files that come after it are not held up.
TEST_F(Agent, AHugeFileHoldsUpNoFileThatComesAfterIt) {
  seed();
  test::LogCapture logs(spdlog::level::info);
  start();
  ASSERT_TRUE(eventually([&] { return logs.contains("Startup: 1 active folder watchers initialized"); }));
  {
    int fd = ::open((inbox / "huge.pdf").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "%PDF", 4), 4);
    ASSERT_EQ(::ftruncate(fd, int64_t{16} << 30), 0);  // sparse: 16 GiB that take no disk
    ::close(fd);
  }
  std::this_thread::sleep_for(300ms);  // taken and being fingerprinted
  for (int i = 0; i < 20; ++i) write_file(inbox / fmt::format("small-{}.pdf", i), fmt::format("%PDF small {}", i));
  ASSERT_TRUE(eventually([&] {
    return count_of(state->db, "SELECT COUNT(*) FROM sync_history WHERE file_name LIKE 'small-%' AND "
                               "extraction_completed_at IS NOT NULL") == 20;
  }, 60s));
  EXPECT_EQ(count_of(state->db, "SELECT COUNT(*) FROM sync_history WHERE file_name = 'huge.pdf'"), 0)
      << "the small files were done first";
  // Nothing of the huge file goes to the service once the stop has begun, and its
  // fingerprint ends at once when the file does.
  runtime->block_on(stop_background_work(app, state, 5s));
  std::filesystem::resize_file(inbox / "huge.pdf", 4);
}

// A file whose row cannot be written (here a database that refuses writes, as a full disk
// does) is neither lost nor sent: it is taken again once writing works, without a restart,
// whichever pass found it.
TEST_F(Agent, FilesWhoseRowCouldNotBeWrittenAreTakenOnceWritingWorksAgain) {
  seed();
  write_file(scheduled / "bill.pdf", "%PDF scheduled bill while read-only");
  test::LogCapture logs(spdlog::level::info);
  start();
  ASSERT_TRUE(eventually([&] { return logs.contains("Startup sync for folder f1:"); }));
  test::exec_sql(state->db, "PRAGMA query_only = 1");
  for (int i = 0; i < 3; ++i) write_file(inbox / fmt::format("refused-{}.pdf", i), fmt::format("%PDF refused {}", i));
  runtime->block_on(run_scheduled_sync(app, {"s1"}, state->sync_engine, state->db));
  ASSERT_TRUE(eventually([&] {
    size_t failed = 0;
    for (const auto& line : logs.lines()) failed += line.find("Failed to process") != std::string::npos;
    return failed >= 4;
  }));
  EXPECT_EQ(count_of(state->db, "SELECT COUNT(*) FROM sync_history"), 0);
  EXPECT_EQ(uploads(), 0u);

  test::exec_sql(state->db, "PRAGMA query_only = 0");
  ASSERT_TRUE(eventually([&] {
    return count_of(state->db, "SELECT COUNT(*) FROM sync_history WHERE extraction_completed_at IS NOT NULL") == 4;
  }));
  EXPECT_EQ(count_of(state->db, "SELECT COUNT(*) FROM sync_history"), 4);
  EXPECT_EQ(uploads(), 4u);
}

// The "entry-updated" payloads that told the page a file could not be recorded.
std::vector<Json> unrecorded_events(const test::RecordingEmitter& events) {
  std::vector<Json> out;
  for (const auto& p : events.payloads("entry-updated"))
    if (p.value("status", "") == "error" && p.contains("file_name")) out.push_back(p);
  return out;
}

// The "sent" mark cannot be written (the database refuses writes, as a read-only one
// does) while the file's classification is on its way: nothing is sent, the page is told
// with the database's text, and once writing works again the file is sent once, without
// a restart. A failed write is not taken for the user's decision.
TEST_F(Agent, AFileWhoseSentMarkCannotBeWrittenIsSentOnceWritingWorksAgain) {
  seed();
  Gate classify(service, "/api/v1/documents/classify", {200, CLASSIFIED});
  test::LogCapture logs(spdlog::level::info);
  start();
  ASSERT_TRUE(eventually([&] { return logs.contains("Startup: 1 active folder watchers initialized"); }));
  classify.hold_next();
  write_file(inbox / "invoice-7.pdf", "%PDF-1.4 invoice whose sending cannot be recorded");
  ASSERT_TRUE(eventually([&] { return classify.holding(); }));
  test::exec_sql(state->db, "PRAGMA query_only = 1");
  classify.let_go();
  ASSERT_TRUE(eventually([&] { return !unrecorded_events(*events).empty(); }));
  const Json told = unrecorded_events(*events).front();
  EXPECT_EQ(told["file_name"], "invoice-7.pdf");
  EXPECT_NE(told["error_message"].get<std::string>().find("readonly"), std::string::npos) << told.dump();
  EXPECT_EQ(uploads(), 0u);
  EXPECT_FALSE(logs.contains("is no longer pending")) << "a failed write is no decision";

  test::exec_sql(state->db, "PRAGMA query_only = 0");
  ASSERT_TRUE(eventually([&] {
    return count_of(state->db, "SELECT COUNT(*) FROM sync_history WHERE extraction_completed_at IS NOT NULL") == 1;
  }));
  EXPECT_EQ(uploads(), 1u);
  EXPECT_EQ(count_of(state->db, "SELECT COUNT(*) FROM sync_history"), 1);
}

// A full disk: the files that cannot be recorded are each told to the page with the
// database's own text, and taken once there is room again.
TEST_F(Agent, FilesThatCannotBeRecordedOnAFullDiskAreToldToThePage) {
  test::SmallFileSystem disk(data, "16m");
  if (!disk.mounted()) GTEST_SKIP() << "a tmpfs needs root";
  seed();
  test::LogCapture logs(spdlog::level::info);
  start();
  ASSERT_TRUE(eventually([&] { return logs.contains("Startup sync for folder f1:"); }));
  {
    // Every block the disk has left.
    std::ofstream filler(data / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
  }
  const std::set<std::string> names{"full-0.pdf", "full-1.pdf", "full-2.pdf"};
  for (const auto& name : names) write_file(inbox / name, "%PDF-1.4 written to a full disk: " + name);
  // A file is taken again after a write that failed, so one may be told more than once
  // before another is told at all.
  auto told = [&] {
    std::set<std::string> names_told;
    for (const auto& p : unrecorded_events(*events)) names_told.insert(p["file_name"].get<std::string>());
    return names_told;
  };
  ASSERT_TRUE(eventually([&] { return told() == names; })) << logs.joined();
  for (const auto& p : unrecorded_events(*events))
    EXPECT_NE(p["error_message"].get<std::string>().find("database or disk is full"), std::string::npos) << p.dump();
  EXPECT_TRUE(logs.contains("database or disk is full"));
  EXPECT_EQ(uploads(), 0u);

  std::filesystem::remove(data / "filler");
  ASSERT_TRUE(eventually([&] {
    return count_of(state->db, "SELECT COUNT(*) FROM sync_history WHERE extraction_completed_at IS NOT NULL") == 3;
  }));
  EXPECT_EQ(uploads(), 3u);
}

// A shared commit whose flush to the disk fails once (the disk reports an error at
// fdatasync): the rows it holds are in the database, so their files are taken again by
// their rows without a restart and each is sent once; the page hears that the flush
// failed, not that nothing was recorded. The failed write is a new file's insert, or the
// "sent" mark of a parked file's retry, which must not then read as "maybe sent" for a
// file never sent.
TEST_F(Agent, TheFilesOfACommitWhoseFlushFailedAreSentWithoutARestart) {
  struct Case {
    const char* name;
    const char* file;
    std::string content;
    bool parked;  // parked while the service is away: the first write of its retry, made
                  // once the service is back, is the upload's "sent" mark (a Tally export
                  // is sure enough of its type that nothing is classified first)
  };
  seed();
  const std::vector<Case> cases = {
      {"a new file's insert", "invoice-31.pdf", "%PDF-1.4 recorded by a commit whose flush failed", false},
      {"a parked file's sent mark", "ledger-32.xml", "<ENVELOPE><TALLYMESSAGE>whose mark was not flushed</TALLYMESSAGE></ENVELOPE>",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.set_reply("GET", "/health", {200, HEALTH_OK});
    test::LogCapture logs(spdlog::level::info);
    start();
    ASSERT_TRUE(eventually([&] { return logs.contains("Startup: 1 active folder watchers initialized"); }));
    // A first file, so that the database holds its WAL file open for the flushes.
    const std::string warm = fmt::format("warm-{}.pdf", c.file);
    write_file(inbox / warm, "%PDF-1.4 before the failing flush: " + warm);
    ASSERT_TRUE(eventually([&] { return sent_documents(warm).size() == 1 && state->sync_engine->idle(); }));
    events->clear();

    if (c.parked) {
      service.set_reply("GET", "/health", {503, "down"});
      for (int i = 0; i < 3; ++i) state->circuit_breaker->record_failure();
      write_file(inbox / c.file, c.content);
      ASSERT_TRUE(eventually([&] { return count_of(state->db, "SELECT COUNT(*) FROM offline_queue") == 1; }));
      ASSERT_TRUE(eventually([&] { return state->sync_engine->idle(); }));
      ASSERT_TRUE(test::fail_next_flush(data / DB_FILE_NAME));
      service.set_reply("GET", "/health", {200, HEALTH_OK});
    } else {
      ASSERT_TRUE(test::fail_next_flush(data / DB_FILE_NAME));
      write_file(inbox / c.file, c.content);
    }
    ASSERT_TRUE(eventually([&] { return logs.contains("Failed to flush the database to disk"); })) << logs.joined();
    ASSERT_TRUE(eventually([&] {
      return count_of(state->db, fmt::format("SELECT COUNT(*) FROM sync_history WHERE file_name = '{}' AND "
                                             "extraction_completed_at IS NOT NULL",
                                             c.file)) == 1;
    })) << logs.joined();
    EXPECT_EQ(sent_documents(c.file).size(), 1u);
    EXPECT_EQ(count_of(state->db, fmt::format("SELECT COUNT(*) FROM sync_history WHERE file_name = '{}'", c.file)), 1);
    const auto told = unrecorded_events(*events);
    ASSERT_EQ(told.size(), 1u) << events->payload_texts("entry-updated").size();
    EXPECT_EQ(told[0]["file_name"], c.file);
    EXPECT_EQ(told[0]["error_message"].get<std::string>().rfind("The file was recorded, but the local database could "
                                                                "not flush the record to disk (",
                                                                0),
              0u)
        << told[0].dump();
    runtime->block_on(stop_background_work(app, state, 5s));
    end_session();
  }
}

// The texts a file's row holds where the user must act: what a size refusal means and
// what brings the file to the service after all; what a copy sent again after a lost
// reply is, and that it goes if the workspace has the document already.
TEST_F(Agent, ARefusedAndAPossiblyDuplicatedFileSayWhatHappenedAndWhatToDo) {
  seed();
  service.set_reply("POST", UPLOAD_PATH, {413, R"({"message":"file too large"})"});
  test::LogCapture logs(spdlog::level::info);
  start();
  ASSERT_TRUE(eventually([&] { return logs.contains("Startup: 1 active folder watchers initialized"); }));
  auto row_of = [&](const std::string& name, const std::string& where) {
    return test::query_text(state->db, fmt::format("SELECT error_message FROM sync_history WHERE file_name = '{}' "
                                                   "AND {}",
                                                   name, where));
  };

  // Written whole elsewhere and moved in, so the watcher sees one file, not its writing.
  write_file(dir / "scan-big.pdf", "%PDF-1.4 " + std::string(3 << 20, 'x'));
  std::filesystem::rename(dir / "scan-big.pdf", inbox / "scan-big.pdf");
  ASSERT_TRUE(eventually([&] { return !unrecorded_events(*events).empty(); })) << logs.joined();
  const std::string refused =
      fmt::format(fmt::runtime(REFUSED_FOR_SIZE_MESSAGE), "Quorvik server error: HTTP 413", "3.0 MiB");
  EXPECT_EQ(unrecorded_events(*events).front()["error_message"], refused);
  EXPECT_EQ(row_of("scan-big.pdf", "error_code = 413"), refused);

  // The reply to the first upload is cut off: "reply lost". The user saves the file again,
  // and it goes once more, flagged.
  service.set_reply("POST", UPLOAD_PATH, {.status = 200, .body = EXTRACTED, .body_cut = true});
  const std::string content = "%PDF-1.4 invoice whose first reply was lost";
  write_file(inbox / "invoice-42.pdf", content);
  ASSERT_TRUE(eventually([&] { return row_of("invoice-42.pdf", "status = 'error'") == UPLOAD_REPLY_LOST_MESSAGE; }))
      << logs.joined();
  // The page is told just after the row is written: that event is in before the clear.
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : events->payloads("entry-updated"))
      if (e.value("error_message", "") == UPLOAD_REPLY_LOST_MESSAGE) return true;
    return false;
  }));
  service.set_reply("POST", UPLOAD_PATH, {200, EXTRACTED});
  events->clear();
  std::this_thread::sleep_for(20ms);  // a modification time of its own
  write_file(inbox / "invoice-42.pdf", content);
  ASSERT_TRUE(eventually([&] { return row_of("invoice-42.pdf", "is_duplicate_warning = 1").has_value(); }))
      << logs.joined();
  EXPECT_EQ(row_of("invoice-42.pdf", "is_duplicate_warning = 1"), std::string(POSSIBLE_DUPLICATE_MESSAGE));
  EXPECT_EQ(sent_documents("invoice-42.pdf").size(), 1u);
  // Told once the outcome step has run, a moment after the extraction is in.
  ASSERT_TRUE(eventually([&] { return !events->payloads("entry-updated").empty(); }));
  const auto review = events->payloads("entry-updated");
  ASSERT_EQ(review.size(), 1u);
  EXPECT_EQ(review[0]["needs_review"], true);
}

// A service front that resets connections after reading each request whole (a backend
// that crash-loops through a deploy), on real sockets.
class ResettingFront {
 public:
  ResettingFront() {
    raw.respond = [this](const test::RawRequest& r) {
      if (resets(r)) return test::RawHttpServer::RESET;
      if (r.target == "/health") return test::RawHttpServer::ok(HEALTH_OK);
      if (r.target == "/api/v1/documents/classify") {
        // A classification that never answers while it is held: the agent times out.
        for (int i = 0; i < 1000 && hold_classify.load(); ++i) std::this_thread::sleep_for(10ms);
        return test::RawHttpServer::ok(CLASSIFIED);
      }
      if (r.target == UPLOAD_PATH) {
        ++answered_uploads;
        return test::RawHttpServer::ok(EXTRACTED);
      }
      return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    };
  }
  ~ResettingFront() { hold_classify = false; }
  // Whole requests read for this target, in order of arrival.
  size_t whole(const std::string& target) const {
    size_t n = 0;
    for (const auto& r : raw.requests()) n += r.target == target && test::RawHttpServer::is_whole(r);
    return n;
  }
  // The targets of the whole requests, in order of arrival.
  std::vector<std::string> order() const {
    std::vector<std::string> out;
    for (const auto& r : raw.requests())
      if (test::RawHttpServer::is_whole(r)) out.push_back(r.target);
    return out;
  }

  std::atomic<bool> reset_all{false};      // every connection, health included
  std::atomic<bool> reset_uploads{false};  // uploads only
  std::atomic<bool> reset_classify{false};
  std::atomic<bool> hold_classify{false};
  std::atomic<int> answered_uploads{0};
  test::RawHttpServer raw;

 private:
  bool resets(const test::RawRequest& r) const {
    return reset_all || (reset_uploads && r.target == UPLOAD_PATH) ||
           (reset_classify && r.target == "/api/v1/documents/classify");
  }
};

const std::string TALLY_EXPORT = "<ENVELOPE><TALLYMESSAGE><VOUCHER>sales 1180</VOUCHER></TALLYMESSAGE></ENVELOPE>";

// An outage in which the service's front resets every connection after reading it, health
// included: a file met then is parked (dropped at its upload, or at its classification),
// never ended in doubt, and after the outage it reaches the service and is answered once.
TEST_F(Agent, AnOutageThatResetsEveryConnectionDeliversEachFileOnceAfterIt) {
  struct Case {
    const char* name;
    const char* file;
    std::string content;
    bool flagged;  // its upload was dropped, so a copy may be at the service
  };
  const Case cases[] = {
      {"a Tally export, whose upload is dropped", "export.xml", TALLY_EXPORT, true},
      {"an invoice, whose classification is dropped", "invoice-7.pdf", "%PDF-1.4 invoice 7 during an outage", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResettingFront front;
    front.reset_all = true;
    ASSERT_NO_FATAL_FAILURE(start_against(front.raw.base_url()));
    write_file(inbox / c.file, c.content);
    ASSERT_TRUE(eventually([&] { return count_of(state->db, "SELECT COUNT(*) FROM offline_queue") == 1; }));
    // The outage goes on for a while: health fails until the breaker opens, and more.
    ASSERT_TRUE(eventually([&] { return front.whole("/health") >= 5; }, 30s));
    EXPECT_EQ(front.whole(UPLOAD_PATH), c.flagged ? 1u : 0u) << "nothing sent again into the outage";
    EXPECT_EQ(count_of(state->db, "SELECT COUNT(*) FROM sync_history WHERE status = 'error'"), 0);

    front.reset_all = false;
    ASSERT_TRUE(eventually([&] { return extracted() == 1; }, 30s));
    EXPECT_EQ(front.answered_uploads.load(), 1);
    EXPECT_EQ(count_of(state->db, "SELECT COUNT(*) FROM sync_history WHERE status = 'error'"), 0);
    EXPECT_EQ(count_of(state->db, "SELECT COUNT(*) FROM offline_queue"), 0);
    EXPECT_EQ(count_of(state->db, "SELECT is_duplicate_warning FROM sync_history"), c.flagged ? 1 : 0);
    end_case();
  }
}

// A front whose health answers while it resets every upload after reading it: the file
// goes a second time, flagged, only after the service has answered since the drop, and
// that second drop ends it "reply lost", told to the page; nothing sends a third copy.
TEST_F(Agent, AServiceThatDropsEveryUploadGetsAtMostTwoCopiesThenReplyLostIsTold) {
  ResettingFront front;
  front.reset_uploads = true;
  ASSERT_NO_FATAL_FAILURE(start_against(front.raw.base_url()));
  write_file(inbox / "invoice-9.pdf", "%PDF-1.4 invoice 9 whose uploads are dropped");
  ASSERT_TRUE(eventually([&] { return count_of(state->db, "SELECT COUNT(*) FROM sync_history WHERE status = 'error'") == 1; }, 30s));
  EXPECT_EQ(test::query_text(state->db, "SELECT error_message FROM sync_history"), UPLOAD_REPLY_LOST_MESSAGE);
  EXPECT_EQ(count_of(state->db, "SELECT is_duplicate_warning FROM sync_history"), 1);
  EXPECT_EQ(front.whole(UPLOAD_PATH), 2u);
  auto order = front.order();
  auto first = std::find(order.begin(), order.end(), UPLOAD_PATH);
  ASSERT_NE(first, order.end());
  auto second = std::find(first + 1, order.end(), UPLOAD_PATH);
  EXPECT_NE(std::find(first, second, "/health"), second) << "the second copy went only after the service answered";
  // The row is written before the page is told: wait for the event, not only the row.
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : events->payloads("entry-updated"))
      if (e.value("status", "") == "error" && e.value("error_message", "") == UPLOAD_REPLY_LOST_MESSAGE) return true;
    return false;
  }));

  // More answers and drain passes send nothing more.
  const size_t health = front.whole("/health");
  ASSERT_TRUE(eventually([&] { return front.whole("/health") >= health + 3; }, 30s));
  EXPECT_EQ(front.whole(UPLOAD_PATH), 2u);
  EXPECT_EQ(count_of(state->db, "SELECT COUNT(*) FROM offline_queue"), 0);
}

// An upload that had begun when the agent was killed may be at the service. Started
// again during an outage that resets every connection, the agent flags it and parks it
// rather than sending its second copy into the outage (where it would end in doubt), and
// sends that copy once the service answers again.
TEST_F(Agent, AnUploadBegunBeforeACrashIsSentAgainOnlyOnceTheServiceAnswers) {
  ResettingFront front;
  front.reset_all = true;
  const std::string content = "%PDF-1.4 invoice whose upload began before the crash";
  write_file(inbox / "begun.pdf", content);
  seed(fmt::format("UPDATE profiles SET quorvik_url = '{}';"
                   "INSERT INTO sync_history (id, folder_config_id, profile_id, entity_id, file_path, file_name, "
                   "file_hash, file_size_bytes, file_extension, classified_as, classification_confidence, "
                   "classification_source, status, detected_at, created_at, uploaded_at) VALUES ('r-begun', 'f1', "
                   "'p1', 'e1', '{}', 'begun.pdf', '{}', {}, 'pdf', 'ap_invoice', 0.9, 'local_heuristic', 'pending', "
                   "'2026-04-01T09:00:00+00:00', '2026-04-01T09:00:00+00:00', '2026-04-01T09:00:01+00:00');",
                   front.raw.base_url(), (inbox / "begun.pdf").string(), sha256_hex(content), content.size()));
  start();
  ASSERT_TRUE(eventually([&] { return count_of(state->db, "SELECT COUNT(*) FROM offline_queue") == 1; }));
  ASSERT_TRUE(eventually([&] { return front.whole("/health") >= 5; }, 30s));
  EXPECT_EQ(front.whole(UPLOAD_PATH), 0u) << "its second copy does not go into the outage";

  front.reset_all = false;
  ASSERT_TRUE(eventually([&] { return extracted() == 1; }, 30s));
  EXPECT_EQ(front.whole(UPLOAD_PATH), 1u);
  EXPECT_EQ(count_of(state->db, "SELECT COUNT(*) FROM sync_history WHERE status = 'error'"), 0);
  EXPECT_EQ(count_of(state->db, "SELECT is_duplicate_warning FROM sync_history"), 1);
}

// A classification that never answers, or whose connection is reset: the file is parked,
// not uploaded into a service that does not answer, and sent once the service answers.
TEST_F(Agent, AFileWhoseClassificationFailsToReachTheServiceIsParkedAndSentOnceItAnswers) {
  struct Case {
    const char* name;
    bool hang;  // else reset
  };
  const Case cases[] = {{"classification never answers", true}, {"classification reset", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResettingFront front;
    (c.hang ? front.hold_classify : front.reset_classify) = true;
    ASSERT_NO_FATAL_FAILURE(start_against(front.raw.base_url(), [](SetupOptions& o) {
      o.make_api_client = [](Runtime& rt) -> Result<std::shared_ptr<ApiClient>> {
        ApiTimeouts short_requests;
        short_requests.request = std::chrono::milliseconds(300);
        auto made = HttpApiClient::create(rt.network_pool(), short_requests);
        if (!made) return made.error();
        return std::shared_ptr<ApiClient>(*made);
      };
    }));
    write_file(inbox / "invoice-8.pdf", "%PDF-1.4 invoice the service cannot classify");
    ASSERT_TRUE(eventually([&] { return count_of(state->db, "SELECT COUNT(*) FROM offline_queue") == 1; }));
    EXPECT_GE(front.whole("/api/v1/documents/classify"), 1u);
    EXPECT_EQ(front.whole(UPLOAD_PATH), 0u) << "nothing uploaded into the hang";

    front.hold_classify = false;
    front.reset_classify = false;
    ASSERT_TRUE(eventually([&] { return extracted() == 1; }, 30s));
    EXPECT_EQ(front.answered_uploads.load(), 1);
    EXPECT_EQ(test::query_text(state->db, "SELECT status || '|' || classification_source FROM sync_history"),
              "pending|api_classification");
    EXPECT_TRUE(eventually([&] { return count_of(state->db, "SELECT COUNT(*) FROM offline_queue") == 0; }));
    end_case();
  }
}

// A file moved from one watched folder to another while its first pass waits on the
// service: that pass can no longer read it, and the pass that found it at its new path,
// refused while the first held its fingerprint, takes it once the first has ended. The
// service gets it once.
TEST_F(Agent, AFileMovedBetweenFoldersWhileItWaitsIsSentOnceFromItsNewPath) {
  const auto second = dir / "second";
  std::filesystem::create_directories(second);
  seed(fmt::format("INSERT INTO folder_configs (id, profile_id, entity_id, folder_path, display_name, watch_mode, "
                   "auto_post_enabled) VALUES ('f2', 'p1', 'e1', '{}', 'Second', 'realtime', 0);",
                   second.string()));
  Gate classify(service, "/api/v1/documents/classify", {200, CLASSIFIED});
  test::LogCapture logs(spdlog::level::info);
  start();
  ASSERT_TRUE(eventually([&] { return logs.contains("Startup: 2 active folder watchers initialized"); }));
  classify.hold_next();
  write_file(inbox / "invoice-9.pdf", "%PDF-1.4 invoice moved while it waits");
  ASSERT_TRUE(eventually([&] { return classify.holding(); }));
  std::filesystem::rename(inbox / "invoice-9.pdf", second / "invoice-9.pdf");
  ASSERT_TRUE(eventually([&] { return logs.contains("invoice-9.pdf is being taken by another pass"); }));
  classify.let_go();
  ASSERT_TRUE(eventually([&] {
    return count_of(state->db, "SELECT COUNT(*) FROM sync_history WHERE folder_config_id = 'f2' AND "
                               "extraction_completed_at IS NOT NULL") == 1;
  })) << logs.joined();
  EXPECT_EQ(sent_documents("invoice-9.pdf").size(), 1u);
  EXPECT_EQ(uploads(), 1u);
  // A watcher event for the new path can come after its row is written, and that late look
  // is a true duplicate; what must hold is one row in the second folder.
  EXPECT_EQ(count_of(state->db, "SELECT COUNT(*) FROM sync_history WHERE folder_config_id = 'f2' AND "
                                "file_name = 'invoice-9.pdf'"),
            1);
}

// Files parked for a folder that was removed since (left by an earlier build): nothing
// routes them any more, so the start ends their rows and drops their items.
TEST_F(Agent, StartUpEndsTheParkedFilesOfRemovedFolders) {
  seed("INSERT INTO folder_configs (id, profile_id, entity_id, folder_path, display_name, watch_mode, removed_at, "
       "is_active) VALUES ('gone', 'p1', 'e1', '/nowhere', 'Gone', 'realtime', 't', 0);"
       "INSERT INTO sync_history (id, folder_config_id, profile_id, entity_id, file_path, file_name, file_hash, "
       "file_size_bytes, file_extension, status, detected_at, created_at) VALUES ('h-gone', 'gone', 'p1', 'e1', "
       "'/nowhere/a.pdf', 'a.pdf', 'hash-gone', 1, 'pdf', 'pending', 't', 't');"
       "INSERT INTO offline_queue (id, folder_config_id, profile_id, file_path, file_hash, file_name, "
       "file_size_bytes, file_extension, queued_at, created_at) VALUES ('oq-gone', 'gone', 'p1', '/nowhere/a.pdf', "
       "'hash-gone', 'a.pdf', 1, 'pdf', 't', 't');");
  start();
  EXPECT_EQ(test::query_text(state->db, "SELECT status || '|' || error_message FROM sync_history WHERE id = 'h-gone'"),
            std::string("error|") + FOLDER_REMOVED_MESSAGE);
  EXPECT_EQ(count_of(state->db, "SELECT COUNT(*) FROM offline_queue"), 0);
}

// A row of a removed folder that an earlier build left 'pending' with nothing sent and no
// queue item (its retry was on the wire when the folder went): the start ends it instead
// of failing on its folder at every start.
TEST_F(Agent, StartUpEndsTheStrandedRowsOfRemovedFolders) {
  const std::string content = "%PDF-1.4 stranded when its folder went";
  write_file(dir / "stranded.pdf", content);
  seed(fmt::format("INSERT INTO folder_configs (id, profile_id, entity_id, folder_path, display_name, watch_mode, "
                   "removed_at, is_active) VALUES ('gone', 'p1', 'e1', '{0}', 'Gone', 'realtime', 't', 0);"
                   "INSERT INTO sync_history (id, folder_config_id, profile_id, entity_id, file_path, file_name, "
                   "file_hash, file_size_bytes, file_extension, classified_as, classification_confidence, "
                   "classification_source, status, detected_at, created_at) VALUES ('h-stranded', 'gone', 'p1', "
                   "'e1', '{1}', 'stranded.pdf', '{2}', {3}, 'pdf', 'ap_invoice', 0.9, 'local_heuristic', 'pending', "
                   "'t', 't');",
                   dir.path().string(), (dir / "stranded.pdf").string(), sha256_hex(content), content.size()));
  test::LogCapture logs(spdlog::level::info);
  start();
  ASSERT_TRUE(eventually([&] {
    return test::query_text(state->db, "SELECT status FROM sync_history WHERE id = 'h-stranded'") == "error";
  })) << logs.joined();
  EXPECT_EQ(test::query_text(state->db, "SELECT error_message FROM sync_history WHERE id = 'h-stranded'"),
            FOLDER_REMOVED_MESSAGE);
  EXPECT_FALSE(logs.contains("Failed to get folder routing")) << logs.joined();
  EXPECT_EQ(uploads(), 0u);
}

// Writes `first` to the file, whose upload the service is to hold, and then `second` over
// it: before that upload reads the file (while its classification is held) or once the
// upload has gone out. Returns with the upload held.
void rewrite_while_held(Gate& classify, Gate& upload, const std::filesystem::path& file, const std::string& first,
                        const std::string& second, bool before_sent) {
  if (before_sent) classify.hold_next();
  upload.hold_next();
  write_file(file, first);
  if (before_sent) {
    ASSERT_TRUE(eventually([&] { return classify.holding(); }));
    write_file(file, second);
    // Saved later than the first version, as it is on a loaded machine: within one clock
    // tick both saves may carry the same time.
    std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::seconds(2));
    classify.let_go();
  }
  ASSERT_TRUE(eventually([&] { return upload.holding(); }));
  if (!before_sent) write_file(file, second);
}

// A file rewritten while the service holds its first upload, and brought back by the
// watcher meanwhile: the second pass waits for the first, so the service holds exactly
// the documents the rows record. The bytes that went out count once, whichever version
// they were; other bytes at the path are a document of their own.
TEST_F(Agent, AFileRewrittenWhileItsUploadIsHeldReachesTheServiceAsItsRowsSay) {
  seed();
  Gate classify(service, "/api/v1/documents/classify", {200, CLASSIFIED});
  Gate upload(service, UPLOAD_PATH, {200, EXTRACTED});
  test::LogCapture logs(spdlog::level::info);
  start();
  ASSERT_TRUE(eventually([&] { return logs.contains("Startup: 1 active folder watchers initialized"); }));
  struct Case {
    const char* name;
    bool same_bytes;
    bool before_sent;  // rewritten while classification is held, so the upload sends the new bytes
  };
  int i = 0;
  for (const auto& c : {Case{"same bytes while the upload is held", true, false},
                        Case{"new bytes before the upload read the file", false, true},
                        Case{"new bytes after the upload went out", false, false}}) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("scan-{}.pdf", i);
    const auto file = inbox / name;
    const std::string first = fmt::format("%PDF-1.4 scan {}, first version", i);
    const std::string second = c.same_bytes ? first : fmt::format("%PDF-1.4 scan {}, second version", i);
    ++i;
    ASSERT_NO_FATAL_FAILURE(rewrite_while_held(classify, upload, file, first, second, c.before_sent));
    // Taken again while the first upload is held: it waits (or, were it let through, it
    // is skipped or sends a second upload, and the counts below tell).
    ASSERT_TRUE(eventually([&] {
      int sent = 0;
      for (const auto& [digest, n] : sent_documents(name)) sent += n;
      return logs.contains(file.string() + " is still being taken by an earlier pass") ||
             logs.contains("Duplicate skipped: " + name) || sent > 1;
    }));
    upload.let_go();

    const std::string sent = c.before_sent ? second : first;
    std::map<std::string, int> documents{{sha256_hex(sent), 1}};
    if (second != sent) documents[sha256_hex(second)] = 1;
    // Both passes have ended: the second was skipped, or its row is done too (a report of
    // the first write may also be skipped meanwhile, so the rows count as well).
    ASSERT_TRUE(eventually([&] {
      const auto rows = count_of(state->db, fmt::format("SELECT COUNT(*) FROM sync_history WHERE file_name = '{}'", name));
      const auto done = count_of(state->db, fmt::format("SELECT COUNT(*) FROM sync_history WHERE file_name = '{}' AND "
                                                        "extraction_completed_at IS NOT NULL", name));
      return rows == done && done >= static_cast<int64_t>(documents.size()) &&
             (done > 1 || logs.contains("Duplicate skipped: " + name));
    }));
    EXPECT_EQ(sent_documents(name), documents);
    EXPECT_EQ(recorded_documents(name), documents);
  }
}

// Quit while a second pass over a file waits for the first: the stop is prompt, the
// waiting pass starts nothing, and after a restart each version of the file reached the
// service once, recorded under what was sent: the held upload's row says its reply was
// lost.
TEST_F(Agent, QuitWhileASecondPassWaitsForTheFirstIsPrompt) {
  seed();
  Gate classify(service, "/api/v1/documents/classify", {200, CLASSIFIED});
  Gate upload(service, UPLOAD_PATH, {200, EXTRACTED});
  const std::string lost = std::string("error|") + UPLOAD_REPLY_LOST_MESSAGE;
  struct Case {
    const char* name;
    bool before_sent;  // rewritten while classification is held, so the held upload sends the new bytes
  };
  int i = 0;
  for (const auto& c : {Case{"new bytes after the upload went out", false},
                        Case{"new bytes before the upload read the file", true}}) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs(spdlog::level::info);
    start();
    ASSERT_TRUE(eventually([&] { return logs.contains("Startup: 1 active folder watchers initialized"); }));
    const std::string name = fmt::format("scan-{}.pdf", i);
    const auto file = inbox / name;
    const std::string first = fmt::format("%PDF-1.4 scan {}, first version", i);
    const std::string second = fmt::format("%PDF-1.4 scan {}, second version", i);
    ++i;
    ASSERT_NO_FATAL_FAILURE(rewrite_while_held(classify, upload, file, first, second, c.before_sent));
    ASSERT_TRUE(eventually([&] { return logs.contains(file.string() + " is still being taken by an earlier pass"); }));

    const auto began = std::chrono::steady_clock::now();
    runtime->block_on(stop_background_work(app, state, 30s));
    // The held upload gets the stop's 1.5 s grace for its reply; the bound is well under the
    // 30 s the stop would wait for the waiting pass, above a loaded or sanitized run.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_TRUE(app->shutdown->idle());
    upload.let_go();
    end_session();

    // The first start's pass over the folder, ended by the stop, has told its end by now.
    const auto folder_passes = [&] {
      std::vector<std::string> out;
      for (auto& l : logs.lines())
        if (l.find("Startup sync for folder f1:") != std::string::npos) out.push_back(std::move(l));
      return out;
    };
    const size_t passes_before = folder_passes().size();
    start();
    // The next start's pass over the folder takes the file's content as it is now.
    ASSERT_TRUE(eventually([&] { return folder_passes().size() > passes_before; }, 30s));
    const auto status = [&](const std::string& content) {
      return test::query_text(state->db, "SELECT status || '|' || COALESCE(error_message, '') FROM sync_history "
                                         "WHERE file_hash = '" + sha256_hex(content) + "'");
    };
    std::map<std::string, int> documents{{sha256_hex(second), 1}};
    if (c.before_sent) {
      EXPECT_EQ(status(second), lost);
      // The restart's pass finds the version sent seen (its save's time is the row's):
      // it queues nothing, so nothing is sent again later.
      const std::string restart_pass = folder_passes().back();
      EXPECT_NE(restart_pass.find(" 0 queued"), std::string::npos) << restart_pass;
    } else {
      documents[sha256_hex(first)] = 1;
      EXPECT_EQ(status(first), lost);
      ASSERT_TRUE(eventually([&] {
        return count_of(state->db, "SELECT COUNT(*) FROM sync_history WHERE file_hash = '" + sha256_hex(second) +
                                       "' AND extraction_completed_at IS NOT NULL") == 1;
      }));
    }
    EXPECT_EQ(sent_documents(name), documents);
    EXPECT_EQ(recorded_documents(name), documents);
    runtime->block_on(stop_background_work(app, state, 5s));
    end_session();
  }
}

TEST(Tray, TooltipTexts) {
  struct Case { uint32_t n; const char* text; };
  for (auto c : {Case{0, "Quorvik Desktop \u2014 All caught up"}, Case{1, "Quorvik Desktop \u2014 1 items pending review"},
                 Case{4294967295u, "Quorvik Desktop \u2014 4294967295 items pending review"}})
    EXPECT_EQ(tray_tooltip_text(c.n), c.text);
}

TEST_F(Agent, PauseItemTogglesBetweenPauseAndResume) {
  seed();
  test::LogCapture logs(spdlog::level::info);
  start();
  ASSERT_TRUE(eventually([&] { return logs.contains("Startup: 1 active folder watchers initialized"); }));
  WATCHERS_PAUSED = false;
  handle_tray_menu_event(app, state, TRAY_ITEM_PAUSE_ALL);
  EXPECT_TRUE(WATCHERS_PAUSED);
  ASSERT_TRUE(eventually([&] {
    return !test::run([](SharedWatcherManager w) -> Task<bool> { co_return (co_await w->lock())->is_watching("f1"); }(
        state->watcher_manager));
  }));
  handle_tray_menu_event(app, state, TRAY_ITEM_PAUSE_ALL);
  EXPECT_FALSE(WATCHERS_PAUSED);
  ASSERT_TRUE(eventually([&] { return logs.contains("Resumed 1 watchers"); }));
  handle_tray_menu_event(app, state, "unknown-item");
  EXPECT_FALSE(WATCHERS_PAUSED);
}

}  // namespace
