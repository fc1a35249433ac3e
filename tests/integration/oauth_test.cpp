/*
 * Tests the OAuth sign-in from opening the browser to exchanging the code, with a fake service, a
 * recording browser and a clock moved by hand. An OAuthSignIns object is the state the steps
 * share: opening the browser starts a pending sign-in, a callback link hands its code to the page
 * only while one is pending, and a successful exchange ends it. The deep-link tests call started()
 * themselves in place of the browser step. The service address comes from a process-wide
 * environment variable, so a test that needs its own address must hold an AuthUrl guard during the
 * calls.
 */
#include "api/api_client.h"
#include "fakes/fake_service.h"
#include "fakes/manual_clock.h"
#include "fakes/recording_emitter.h"
#include "api/oauth.h"
#include "platform/browser_opener.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

using namespace quorvik;
using namespace std::chrono_literals;

namespace {

using quorvik::test::ManualClock;

// Stands in for the system browser: it keeps the URLs in call order, or fails with the text in
// fail_with once that is set.
struct RecordingBrowser final : BrowserOpener {
  std::vector<std::string> urls;
  std::optional<std::string> fail_with;
  Result<void> open(const std::string& url) override {
    // A failing open returns before the URL is stored, so urls holds successful openings only.
    if (fail_with) return Error(*fail_with);
    urls.push_back(url);
    return {};
  }
};

// Sets BRIMORA_AUTH_URL for the life of the guard.
struct AuthUrl {
  // The last argument 1 makes setenv replace a value already present in the environment the tests
  // run in.
  explicit AuthUrl(const std::string& v) { ::setenv(AUTH_URL_VARIABLE, v.c_str(), 1); }
  // The variable is removed, not put back to an earlier value, so code that runs after the guard
  // falls back to the default origin.
  ~AuthUrl() { ::unsetenv(AUTH_URL_VARIABLE); }
};

}  // namespace

TEST(OAuthDeepLink, CallbackTable) {
  struct Case {
    std::string url;
    std::string event;  // "" = none
    std::string value;  // code or error text
  };
  const std::string missing(MISSING_CODE_TEXT);
  // The first brimora_code decides even when it is empty: "brimora_code=&brimora_code=second" is
  // reported as missing and "second" is not tried. The scheme matches in any letter case, and both
  // "+" and "%20" decode to a space. Scheme, host and path must all match, so even a trailing
  // slash after "callback" makes the link one that is ignored without an event.
  const Case cases[] = {
      {"quorvik-desktop://auth/callback?brimora_code=abc123", "oauth-callback", "abc123"},
      {"QUORVIK-DESKTOP://auth/callback?brimora_code=abc", "oauth-callback", "abc"},
      {"quorvik-desktop://auth/callback?x=1&brimora_code=a+b%20c", "oauth-callback", "a b c"},
      {"quorvik-desktop://auth/callback?brimora_code=first&brimora_code=second", "oauth-callback", "first"},
      {"quorvik-desktop://auth/callback?brimora_code=&brimora_code=second", "oauth-callback-error", missing},
      {"quorvik-desktop://auth/callback?brimora_code=", "oauth-callback-error", missing},
      {"quorvik-desktop://auth/callback?other=1", "oauth-callback-error", missing},
      {"quorvik-desktop://auth/callback", "oauth-callback-error", missing},
      {"quorvik-desktop://auth/callback/?brimora_code=abc", "", ""},
      {"quorvik-desktop://login/callback?brimora_code=abc", "", ""},
      {"quorvik-desktop://auth/other?brimora_code=abc", "", ""},
      {"https://auth/callback?brimora_code=abc", "", ""},
      {"not a url", "", ""},
  };
  for (auto& c : cases) {
    // Each case gets its own sign-in, already started. Without a pending one, a link with a good
    // code would produce the "none begun" error instead of the code.
    OAuthSignIns sign_ins{std::make_shared<ManualClock>()};
    sign_ins.started();
    test::RecordingEmitter events;
    test::LogCapture log;
    handle_oauth_deep_link(events, c.url, sign_ins);
    const auto seen = events.events();
    // A link that is not the callback must stay silent: an error event here would tell the page
    // that a sign-in failed when none was answered.
    if (c.event.empty()) {
      EXPECT_TRUE(seen.empty()) << c.url;
      continue;
    }
    ASSERT_EQ(seen.size(), 1u) << c.url;
    EXPECT_EQ(seen[0].name, c.event) << c.url;
    // The payload has a single key that depends on the event, "code" for success and "error" for
    // failure; comparing the whole object also rules out extra fields.
    const char* key = c.event == "oauth-callback" ? "code" : "error";
    EXPECT_EQ(seen[0].payload(), (Json{{key, c.value}})) << c.url;
    // The one-time code never reaches the log; the URL is logged without its query.
    if (c.event == "oauth-callback") {
      EXPECT_FALSE(log.contains(c.value)) << log.joined();
    }
    // This holds for the error callbacks too, where the check on the code itself is skipped.
    EXPECT_FALSE(log.contains("brimora_code=")) << log.joined();
  }
}

TEST(OAuthDeepLink, EveryCallbackWhilePendingReachesThePageUntilTheExchange) {
  // The test keeps its own handle on the clock it gives to the sign-ins, so that advance() below
  // moves their window.
  auto clock = std::make_shared<ManualClock>();
  OAuthSignIns sign_ins(clock);
  test::RecordingEmitter events;
  auto link = [](const std::string& code) { return "quorvik-desktop://auth/callback?brimora_code=" + code; };
  const Json none_begun = {{"error", std::string(NO_SIGN_IN_BEGUN_TEXT)}};
  const Json expired = {{"error", std::string(SIGN_IN_EXPIRED_TEXT)}};
  test::FakeService svc;
  AuthUrl env(svc.base_url());
  svc.set_reply("POST", "/oauth/exchange", {200, R"({"token":"t"})"});

  handle_oauth_deep_link(events, link("early"), sign_ins);  // nothing was started
  sign_ins.started();
  // A link some other page opened, then the user's own: both reach the page, which
  // exchanges the one it asked for.
  handle_oauth_deep_link(events, link("foreign"), sign_ins);
  handle_oauth_deep_link(events, link("mine"), sign_ins);
  // Only a successful exchange that is given sign_ins can end the pending sign-in, which is why
  // the fake service has a 200 reply ready. Receiving "foreign" and "mine" did not end it.
  ASSERT_TRUE(test::run(exchange_oauth_code("mine", test::test_runtime().network_pool(), 10s, sign_ins)).ok());
  handle_oauth_deep_link(events, link("after"), sign_ins);  // the exchange ended the sign-in
  sign_ins.started();
  // The window is ten minutes, so one millisecond more puts the next link just outside it.
  clock->advance(10min + 1ms);
  handle_oauth_deep_link(events, link("late"), sign_ins);  // outside the window
  // Starting again opens a new window counted from now: the ten minutes already passed do not
  // count, and nine more stay inside it.
  sign_ins.started();
  clock->advance(9min);
  handle_oauth_deep_link(events, link("in-time"), sign_ins);

  const auto seen = events.events();
  using Seen = std::pair<std::string, Json>;
  std::vector<Seen> got;
  for (const auto& e : seen) got.emplace_back(e.name, e.payload());
  // Comparing the full list checks order and number as well as content: six links went in and six
  // events must come out, so no link is dropped or reported twice.
  EXPECT_EQ(got, (std::vector<Seen>{{"oauth-callback-error", none_begun},
                                    {"oauth-callback", {{"code", "foreign"}}},
                                    {"oauth-callback", {{"code", "mine"}}},
                                    {"oauth-callback-error", none_begun},
                                    {"oauth-callback-error", expired},
                                    {"oauth-callback", {{"code", "in-time"}}}}));
}

// A pending sign-in outlives the run that began it: the link that starts the next run is
// believed while the sign-in has time left, and refused with the reason once it has not
// or when none was begun. The record is the user's alone and goes with the sign-in.
TEST(OAuthDeepLink, APendingSignInIsKeptInTheDataFolderForTheNextRun) {
  test::TempDir dir;
  const auto record = dir / SIGN_IN_RECORD_NAME;
  auto link = "quorvik-desktop://auth/callback?brimora_code=after-restart";
  {
    // The inner scope plays the first run. The object is destroyed while its sign-in is still
    // pending, and the record has to survive that.
    OAuthSignIns before(std::make_shared<ManualClock>());
    before.keep_in(dir.path());
    before.started();
    struct stat st {};
    ASSERT_EQ(::stat(record.c_str(), &st), 0) << "the sign-in was not kept";
    // The mask keeps the permission bits alone; 0600 means read and write for the owner and
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    before.withdraw();
    EXPECT_FALSE(std::filesystem::exists(record)) << "a withdrawn sign-in was kept";
    // Started again after the withdrawal, so that a record is left on disk for the first case
    // below.
    before.started();
  }
  struct Case {
    const char* what;
    // With none, the case uses the folder as it stands: the first finds the record left by the
    // block above, the third finds nothing because finished() removed the one before it.
    std::optional<int64_t> seconds_left;  // none: no record
    Json event;
  };
  // The record holds a deadline in system-clock seconds since the epoch, so the cases are built
  // from the real time and not from the manual clock.
  const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const std::vector<Case> cases = {
      {"begun before the restart", std::nullopt, Json{{"code", "after-restart"}}},
      {"expired meanwhile", -5, Json{{"error", std::string(SIGN_IN_EXPIRED_TEXT)}}},
      {"none begun", std::nullopt, Json{{"error", std::string(NO_SIGN_IN_BEGUN_TEXT)}}},
      {"a record from far ahead counts for one window", 365 * 86400, Json{{"code", "after-restart"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Opening the stream truncates the file, so the record is just this one number. For the
    // expired case that is five seconds ago.
    if (c.seconds_left) std::ofstream(record) << (now_s + *c.seconds_left) << "\n";
    auto clock = std::make_shared<ManualClock>();
    OAuthSignIns after(clock);
    after.keep_in(dir.path());
    test::RecordingEmitter events;
    handle_oauth_deep_link(events, link, after);
    ASSERT_EQ(events.events().size(), 1u);
    EXPECT_EQ(events.events()[0].payload(), c.event);
    if (c.event.contains("code")) {
      // For the record dated a year ahead, this shows that the time left is cut to one window:
      // just past it, the sign-in is no longer pending.
      clock->advance(OAUTH_PENDING_WINDOW + 1ms);
      EXPECT_FALSE(after.is_pending()) << "the sign-in outlived its window";
    }
    // The exchange ends the sign-in here and for the next run.
    after.finished();
    EXPECT_FALSE(std::filesystem::exists(record));
  }
}

TEST(OAuthBrowser, OpensTheSignInPageAndRecordsThePendingSignIn) {
  OAuthSignIns sign_ins(std::make_shared<ManualClock>());
  RecordingBrowser browser;
  {
    // The guard ends with this block, so the Google sign-in further down is built on the default
    // origin.
    AuthUrl env("https://auth.example.test/");
    ASSERT_TRUE(open_oauth_browser("microsoft", browser, sign_ins).ok());
  }
  ASSERT_EQ(browser.urls.size(), 1u);
  // The configured origin is used as given, so its trailing slash shows up as a double slash. The
  // redirect address is percent-encoded because it travels as a query value.
  EXPECT_EQ(browser.urls[0],
            "https://auth.example.test//oauth/microsoft?redirect_to=quorvik-desktop%3A%2F%2Fauth%2Fcallback"
            "&client_id=quorvik-desktop");
  EXPECT_EQ(sign_ins.pending(), 1u);

  ASSERT_TRUE(open_oauth_browser("google", browser, sign_ins).ok());
  EXPECT_EQ(browser.urls[1].rfind(std::string(DEFAULT_AUTH_ORIGIN) + "/oauth/google?redirect_to=", 0), 0u);

  // Provider names are matched by exact case: "google" is accepted and "Google" is not.
  auto refused = open_oauth_browser("Google", browser, sign_ins);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Unsupported OAuth provider: Google");

  browser.fail_with = "no opener";
  // A new object is needed here, as sign_ins already has a sign-in pending from the openings above
  // and could not show that a failed one leaves none.
  OAuthSignIns fresh(std::make_shared<ManualClock>());
  auto failed = open_oauth_browser("google", browser, fresh);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "Failed to open browser: no opener");
  EXPECT_EQ(fresh.pending(), 0u);

  // An opener that wraps the system's reason: the reason is what the page reads.
  struct WrappingBrowser final : BrowserOpener {
    Result<void> open(const std::string&) override {
      return Error("Failed to open the browser", Error("No application is registered as handling this file"));
    }
  } wrapping;
  auto wrapped = open_oauth_browser("google", wrapping, fresh);
  ASSERT_FALSE(wrapped.ok());
  // The text comes from the inner error. Using the outer one would repeat "Failed to open" and
  // hide the system's reason.
  EXPECT_EQ(wrapped.error().message, "Failed to open browser: No application is registered as handling this file");
  EXPECT_EQ(fresh.pending(), 0u);
}

TEST(OAuthExchange, PostsTheCodeAndPassesTheReplyOn) {
  test::FakeService svc;
  AuthUrl env(svc.base_url());
  auto& pool = test::test_runtime().network_pool();

  // A 201 counts as success just as a 200 does.
  svc.set_reply("POST", "/oauth/exchange", {201, R"({"token":"t","user":{"id":1}})"});
  // A code of one space is sent unchanged: only a zero-length code is refused, and nothing is
  // trimmed.
  auto ok = test::run(exchange_oauth_code(" ", pool));
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(*ok, Json::parse(R"({"token":"t","user":{"id":1}})"));
  auto req = svc.last_request();
  EXPECT_EQ(Json::parse(req->body), (Json{{"code", " "}}));
  EXPECT_EQ(req->header("Content-Type"), "application/json");
  EXPECT_FALSE(req->header("Authorization"));

  auto empty = test::run(exchange_oauth_code("", pool));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message, "OAuth code must not be empty");
  // The count is still one, so the empty code was refused before a request was made.
  EXPECT_EQ(svc.request_count(), 1u);

  {
    test::LogCapture log;
    svc.set_reply("POST", "/oauth/exchange", {400, R"({"error":"bad code secret-body"})"});
    auto bad = test::run(exchange_oauth_code("c", pool));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "Exchange failed: HTTP 400 Bad Request");
    EXPECT_TRUE(log.contains("OAuth exchange failed: HTTP 400 Bad Request"));
    // The service's error body may repeat the code, so the log gets the status and not the body.
    EXPECT_FALSE(log.contains("secret-body")) << log.joined();
  }

  svc.set_reply("POST", "/oauth/exchange", {200, "<html>"});
  auto not_json = test::run(exchange_oauth_code("c", pool));
  ASSERT_FALSE(not_json.ok());
  EXPECT_TRUE(not_json.error().message.starts_with("Invalid exchange response: ")) << not_json.error().message;
  // The parse error must not quote the reply, which could hold a token.
  EXPECT_EQ(not_json.error().message.find("<html>"), std::string::npos);

  // One byte over the limit. Spaces alone are not valid JSON either, so the exact message below
  // shows that the size was what refused it.
  svc.set_reply("POST", "/oauth/exchange", {200, std::string(MAX_SERVICE_REPLY_BYTES + 1, ' ')});
  auto oversized = test::run(exchange_oauth_code("c", pool));
  ASSERT_FALSE(oversized.ok());
  EXPECT_EQ(oversized.error().message, "Invalid exchange response: the reply is larger than the limit of 16 MiB");

  svc.set_reply("POST", "/oauth/exchange", {.hang = true});
  // The service never answers, so the short timeout ends the call and keeps the test quick.
  auto timed_out = test::run(exchange_oauth_code("c", pool, 200ms));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_TRUE(timed_out.error().message.starts_with("Exchange request failed: ")) << timed_out.error().message;
}

TEST(SpawnBrowserOpener, StartsTheProgramWithTheUrlAsItsOnlyArgument) {
  test::TempDir dir;
  auto out = dir / "args.txt";
  // The script writes the argument count and each argument, each followed by "|". It writes to a
  // temporary name and renames it, so the file that the test waits for is complete as soon as it
  // exists.
  auto script = dir.write("opener.sh", "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > \"" + out.string() + ".tmp\"\nmv \"" +
                                           out.string() + ".tmp\" \"" + out.string() + "\"\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  SpawnBrowserOpener opener(script.string());
  // The "&", ";" and "$(...)" would be split or run by a shell; they must arrive unchanged in one
  // argument.
  const std::string url = "https://a.test/x?a=1&b=$(touch pwned);c";
  ASSERT_TRUE(opener.open(url).ok());
  // The test does not count on open() waiting for the program, so it polls for up to five seconds
  // (500 times 10 ms).
  for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(test::read_file(out), "1|" + url + "|");
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));

  SpawnBrowserOpener missing((dir / "no-such-opener").string());
  auto r = missing.open(url);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "No such file or directory");
}
