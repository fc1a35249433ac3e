/*
 * Pins how CommandArgs reads typed values out of a command's JSON arguments, and the exact text of
 * its refusals. The tests build a CommandArgs from a command name and a JSON object, call a typed
 * reader for one key, and compare either the value or the whole error message. Messages quote both
 * the command and the key, so a change of wording breaks these tests.
 */
#include "config/command_args.h"

#include <gtest/gtest.h>

using namespace quorvik;

TEST(CommandArgs, UnsignedThirtyTwoBitIsStrict) {
  struct Case { Json value; std::optional<uint32_t> want; const char* error; };
  // Null counts as not given and yields an empty optional. The accepted range ends at 4294967295
  // (2^32 - 1), and one more is refused. A fraction is a wrong type, while -1 is a wrong value.
  const Case cases[] = {
      {Json(50), 50u, nullptr},
      {Json(0), 0u, nullptr},
      {Json(4294967295u), 4294967295u, nullptr},
      {Json(nullptr), std::nullopt, nullptr},
      {Json("50"), std::nullopt, "invalid args `perPage` for command `get_queue`: invalid type: string \"50\", expected u32"},
      {Json(50.5), std::nullopt, "invalid args `perPage` for command `get_queue`: invalid type: floating point `50.5`, expected u32"},
      {Json(-1), std::nullopt, "invalid args `perPage` for command `get_queue`: invalid value: integer `-1`, expected u32"},
      {Json(4294967296u), std::nullopt,
       "invalid args `perPage` for command `get_queue`: invalid value: integer `4294967296`, expected u32"},
  };
  for (auto& c : cases) {
    // The unknown key `extra` rides along to show that keys nobody asks for cause no error.
    CommandArgs args("get_queue", Json{{"perPage", c.value}, {"extra", 1}});
    auto r = args.opt_u32("perPage");
    if (c.error) {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().message, c.error);
    } else {
      ASSERT_TRUE(r) << c.value;
      // The result holds an optional, so one dereference compares the optional itself and also
      // covers the null row.
      EXPECT_EQ(*r, c.want);
    }
  }
  EXPECT_EQ(*CommandArgs("get_queue", Json::object()).opt_u32("page"), std::nullopt);
}

TEST(CommandArgs, RequiredOptionalAndTypes) {
  CommandArgs args("remove_folder", Json{{"folderId", "f1"}, {"clearHistory", "yes"}, {"note", nullptr}, {"ids", {"a", 2}}});
  EXPECT_EQ(*args.text("folderId"), "f1");
  // An absent key has its own wording, without the "invalid args" prefix used for a value that is
  // present but unusable.
  EXPECT_EQ(args.text("missing").error().message, "command remove_folder missing required key missing");
  EXPECT_EQ(args.boolean("clearHistory").error().message,
            "invalid args `clearHistory` for command `remove_folder`: invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(*args.opt_text("note"), std::nullopt);
  EXPECT_FALSE(args.text("note"));  // null is not a text
  // A list is checked element by element, so the message names the bad element `2` and not the
  // sequence.
  EXPECT_EQ(args.text_list("ids").error().message,
            "invalid args `ids` for command `remove_folder`: invalid type: integer `2`, expected a string");
}

// A value of the wrong JSON type names its type; only an integer out of range is a wrong value.
TEST(CommandArgs, WrongTypeAndWrongValueTexts) {
  CommandArgs args("toggle_folder_active",
                   Json{{"active", 1}, {"big", 18446744073709551615u}, {"neg", -3}, {"list", {true}}});
  // No truthiness: the number 1 is not taken for true.
  EXPECT_EQ(args.boolean("active").error().message,
            "invalid args `active` for command `toggle_folder_active`: invalid type: integer `1`, expected a boolean");
  // This is 2^64 - 1, beyond a signed 64-bit integer, so the text must be formatted from the
  // unsigned value.
  EXPECT_EQ(args.text("big").error().message,
            "invalid args `big` for command `toggle_folder_active`: invalid type: integer `18446744073709551615`, "
            "expected a string");
  EXPECT_EQ(args.opt_u32("neg").error().message,
            "invalid args `neg` for command `toggle_folder_active`: invalid value: integer `-3`, expected u32");
  EXPECT_EQ(args.opt_u32("list").error().message,
            "invalid args `list` for command `toggle_folder_active`: invalid type: sequence, expected u32");
  EXPECT_EQ(args.text_list("list").error().message,
            "invalid args `list` for command `toggle_folder_active`: invalid type: boolean `true`, expected a string");
}
