// The command table: names, argument rules and calls that run at the same time.

#include "command_fixture.h"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <future>

namespace quorvik::test {
namespace {

using Dispatch = CommandFixture;

// The names are checked through both is_command and the dispatcher, so a name that is listed but
// not routed fails here. The arguments are one shared bundle for all commands, since keys a
// command does not read are ignored.
TEST_F(Dispatch, EveryNameIsRoutedAndOnlyExactNamesMatch) {
  for (auto name : COMMAND_NAMES) {
    EXPECT_TRUE(is_command(name)) << name;
    // A call with no arguments reaches either the handler or the argument reader, never
    // the not-found answer.
    auto a = call(std::string(name), Json{{"gatewayUrl", "http://127.0.0.1:1"}, {"provider", "none"}, {"code", ""}});
    // Only the not-found text is ruled out. Whether the call succeeds or fails in some other way
    // is left open, because that differs by command.
    EXPECT_NE(a.error, fmt::format("Command {} not found", name));
  }
  // Names are compared as they stand, with no trimming and no case folding. The empty name gets
  // the same not-found answer, with nothing between the two spaces.
  for (const char* name : {"Get_Settings", "GET_SETTINGS", "get_settings ", " get_settings", "", "plugin:tally|x"}) {
    EXPECT_FALSE(is_command(name));
    EXPECT_EQ(call(name).error, fmt::format("Command {} not found", name));
  }
}

// The whole error text is compared, so the command, the key and the offending value must all
// appear as written. The key entry_id does not stand in for entryId.
TEST_F(Dispatch, ArgumentRules) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  } cases[] = {
      {"get_queue_entry", "{}", "command get_queue_entry missing required key entryId"},
      {"get_queue_entry", R"({"entry_id":"x"})", "command get_queue_entry missing required key entryId"},
      {"remove_folder", R"({"folderId":"f"})", "command remove_folder missing required key clearHistory"},
      {"get_queue", R"({"perPage":"50"})",
       "invalid args `perPage` for command `get_queue`: invalid type: string \"50\", expected u32"},
      {"get_queue", R"({"page":50.5})",
       "invalid args `page` for command `get_queue`: invalid type: floating point `50.5`, expected u32"},
      {"get_history", R"({"page":-1})",
       "invalid args `page` for command `get_history`: invalid value: integer `-1`, expected u32"},
      {"get_history", R"({"perPage":4294967296})",
       "invalid args `perPage` for command `get_history`: invalid value: integer `4294967296`, expected u32"},
      {"toggle_folder_active", R"({"folderId":"f","active":"true"})",
       "invalid args `active` for command `toggle_folder_active`: invalid type: string \"true\", expected a boolean"},
      {"bulk_approve", R"({"entryIds":["a",1]})",
       "invalid args `entryIds` for command `bulk_approve`: invalid type: integer `1`, expected a string"},
      {"list_folders", R"({"profileId":7})",
       "invalid args `profileId` for command `list_folders`: invalid type: integer `7`, expected a string"},
      {"approve_entry", "{}", "command approve_entry missing required key entryId"},
      {"tally_import", R"({"request":{"company":"A"}})",
       "invalid args `request` for command `tally_import`: missing field `entityId`"},
  };
  // Parsing the raw text keeps the number kinds apart: 50.5 arrives as floating point, -1 as a
  // negative integer and 4294967296 as an integer one past the u32 maximum.
  for (const auto& c : cases) EXPECT_EQ(call(c.command, Json::parse(c.args)).error, c.error) << c.command << c.args;
}

TEST_F(Dispatch, NullOptionalsAndExtraKeysAreNotGiven) {
  auto plain = call("get_queue");
  // A null page and perPage must fall back to 1 and 50, as missing ones do, and the unknown key
  // must not cause an error.
  auto nulls = call("get_queue", Json{{"profileId", nullptr}, {"status", nullptr}, {"page", nullptr},
                                      {"perPage", nullptr}, {"somethingElse", Json::array({1, 2})}});
  ASSERT_TRUE(plain.ok) << plain.error;
  EXPECT_EQ(plain.json, R"({"items":[],"total":0,"page":1,"per_page":50,"high_confidence_count":0})");
  EXPECT_EQ(nulls.json, plain.json);
  // 4294967295 is the largest u32, one below the value refused in ArgumentRules. A perPage of 0 is
  // accepted as well.
  EXPECT_EQ(call("get_queue", Json{{"page", 4294967295u}, {"perPage", 0}}).value()["page"], 4294967295u);
}

// Answers only once two picks are open at once, so a dispatcher that ran calls one after
// the other would see both give up instead.
class MeetingPicker final : public FolderPicker {
 public:
  // Each call adds itself to the shared count, then waits on a timer between looks. The co_await
  // gives the thread back, so the second call can start even if one thread serves both.
  Task<std::optional<std::string>> pick_folder() override {
    entered_.fetch_add(1);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The wait is bounded at 5000 rounds of at least a millisecond each, so a lone pick ends with
    // an empty answer instead of hanging the test.
    for (int i = 0; i < 5000 && entered_.load() < 2; ++i) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
    // The count is never lowered, so the pick that finishes first cannot take the meeting away
    // from the other.
    co_return entered_.load() >= 2 ? std::optional<std::string>("/met") : std::nullopt;
  }

 private:
  std::atomic<int> entered_{0};
};

TEST_F(Dispatch, TwoCallsAtOnceBothRun) {
  // Both calls must share this one picker, so it is installed before either is spawned.
  app->folder_picker = std::make_shared<MeetingPicker>();
  auto first = asio::co_spawn(test_runtime().executor(),
                              optional_task(dispatch_command(app, state, "pick_folder", Json::object())),
                              asio::use_future);
  auto second = asio::co_spawn(test_runtime().executor(),
                               optional_task(dispatch_command(app, state, "pick_folder", Json::object())),
                               asio::use_future);
  // Waiting starts only after both calls are spawned. A get() on the first before the second
  // exists would leave it alone until it gave up.
  auto a = first.get(), b = second.get();
  ASSERT_TRUE(a && a->ok() && b && b->ok());
  EXPECT_EQ(json_dump(**a), R"("/met")");
  EXPECT_EQ(json_dump(**b), R"("/met")");
}

}  // namespace
}  // namespace quorvik::test
