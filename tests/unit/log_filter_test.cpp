/*
 * Checks how a log filter is chosen from an optional setting and which level it then gives a
 * module. Without a setting, a built-in list applies; a setting that parses replaces that list
 * entirely, and one that does not leaves it in force.
 */
#include "util/log.h"

#include <gtest/gtest.h>

using namespace quorvik;
using spdlog::level::level_enum;

TEST(LogFilter, DefaultFilterLevels) {
  // Null stands for a variable that is not set.
  auto f = choose_log_filter(nullptr);
  EXPECT_EQ(f.level_for("quorvik_desktop"), level_enum::info);  // the entry point stays at info
  EXPECT_EQ(f.level_for("quorvik_desktop_lib::sync_engine"), level_enum::debug);
  EXPECT_EQ(f.level_for("fs_watch"), level_enum::info);
  EXPECT_EQ(f.level_for("http_client"), level_enum::warn);
  EXPECT_EQ(f.level_for("anything_else"), level_enum::info);
}

TEST(LogFilter, VariableReplacesDefaultOnlyWhenItParses) {
  struct Case { const char* var; const char* module; level_enum want; };
  // A module rule beats the bare level, and the longer module path beats its parent: with both
  // set, `db` gets trace while `api` falls back to info. One bad part discards the whole text, so
  // "info,=warn" gives the default debug, not info.
  const Case cases[] = {
      {"warn", "quorvik_desktop", level_enum::warn},               // hides "starting..."
      {"warn", "quorvik_desktop_lib::db", level_enum::warn},       // default list not applied at all
      {"error,quorvik_desktop_lib=trace", "quorvik_desktop_lib::db", level_enum::trace},
      {"quorvik_desktop_lib=info,quorvik_desktop_lib::db=trace", "quorvik_desktop_lib::db", level_enum::trace},
      {"quorvik_desktop_lib=info,quorvik_desktop_lib::db=trace", "quorvik_desktop_lib::api", level_enum::info},
      {"DEBUG", "x", level_enum::debug},
      {"verbose", "quorvik_desktop_lib::db", level_enum::debug},    // malformed: default holds
      {"info,=warn", "quorvik_desktop_lib::db", level_enum::debug},
      {"info,module=loud", "quorvik_desktop_lib::db", level_enum::debug},
      {"", "quorvik_desktop_lib::db", level_enum::debug},
  };
  for (auto& c : cases) EXPECT_EQ(choose_log_filter(c.var).level_for(c.module), c.want) << c.var << " " << c.module;
}
