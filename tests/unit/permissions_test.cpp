/*
 * Tests who may call what over the bridge between pages and the program. Facility commands are
 * checked against a permission set by identifier, window label and page URL, while program
 * commands are allowed by comparing the page's origin with the workspace origin. That origin comes
 * from a saved address or a default, and authorize_bridge_call joins both checks into a route or a
 * refusal.
 */
#include "config/app_config.h"
#include "config/permissions.h"

#include <gtest/gtest.h>

namespace quorvik {
namespace {

const std::string START = "quorvik-app://localhost/index.html";
// Carries a path, query and fragment to show that these play no part in matching an origin.
const std::string WORKSPACE = "https://app.quorvik.com/books?x=1#top";

// Built on first use and shared by the tests; it is const, so no test can disturb another.
const PermissionSet& perms() {
  static const PermissionSet p = build_permission_set(DEFAULT_WORKSPACE_ORIGIN, DEV_WORKSPACE_ORIGIN);
  return p;
}

TEST(PermissionSet, GrantsTheStartPageItsFacilitiesAndNothingToProcess) {
  // An exact count, so any grant added or dropped fails here until the number is changed on
  // purpose.
  EXPECT_EQ(perms().allowed_count(), 154u);
  EXPECT_TRUE(perms().denied.empty());
  EXPECT_EQ(perms().allowed.count("plugin:process|restart"), 0u);
}

struct GrantCase {
  std::string identifier, window, url;
  bool allowed;
};

TEST(PermissionSet, GrantCheckTable) {
  // URLs are compared by origin after normalising: upper case in the host and an explicit :443 on
  // https still match, but another scheme, host or port does not. Identifiers match exactly, so a
  // capital letter or a trailing space is enough to be refused.
  const GrantCase cases[] = {
      {"plugin:store|load", "main", START, true},
      {"plugin:store|get", "main", START, true},
      {"plugin:store|set", "main", START, true},
      {"plugin:store|save", "main", START, true},
      {"plugin:updater|check", "main", START, true},
      {"plugin:updater|download_and_install", "main", START, true},
      {"plugin:fs|read_text_file", "main", START, true},
      {"plugin:process|restart", "main", START, false},
      {"plugin:store|get", "other", START, false},       // another window label
      {"plugin:store|get", "main", WORKSPACE, false},    // the workspace has no facility grant
      {"plugin:event|listen", "main", WORKSPACE, false},
      {"plugin:store|get", "main", "quorvik-app://evil/index.html", false},  // not our host
      {"plugin:store|get", "main", "quorvik-desktop://localhost/index.html", false},
      {"plugin:store|get", "main", "about:blank", false},
      {"plugin:tally|tally_detect", "main", WORKSPACE, true},
      {"plugin:tally|tally_detect", "main", "https://APP.quorvik.com:443/", true},
      {"plugin:tally|tally_import", "main", "http://localhost:3002/x", true},
      {"plugin:tally|tally_import", "main", "http://localhost:3003/", false},
      {"plugin:tally|tally_import", "main", "http://app.quorvik.com/", false},  // http, not https
      {"plugin:tally|tally_list_companies", "main", START, true},
      {"plugin:store|Get", "main", START, false},
      {"plugin:store|get ", "main", START, false},
  };
  for (auto& c : cases) {
    auto r = check_facility_grant(perms(), c.identifier, {c.window, c.url});
    EXPECT_EQ(r.ok(), c.allowed) << c.identifier << " from " << c.window << " " << c.url;
    if (!r.ok()) {
      // The text is the same whether the identifier, the window or the page was at fault.
      EXPECT_EQ(r.error().message, "Command " + c.identifier + " not allowed by ACL");
    }
  }
}

// An empty saved address counts as none. An unusable one gives no origin at all instead of falling
// back to the default, so a bad setting does not quietly send the user elsewhere.
TEST(WorkspaceOrigin, SavedAddressOrDefault) {
  EXPECT_EQ(workspace_origin(std::nullopt, DEFAULT_WORKSPACE_ORIGIN), "https://app.quorvik.com");
  EXPECT_EQ(workspace_origin(std::string(), DEFAULT_WORKSPACE_ORIGIN), "https://app.quorvik.com");
  EXPECT_EQ(workspace_origin(std::string("http://127.0.0.1:8080"), DEFAULT_WORKSPACE_ORIGIN),
            "http://127.0.0.1:8080");
  // Normalised on the way in: scheme and host in lower case, the default port 80 and the trailing
  // slash dropped.
  EXPECT_EQ(workspace_origin(std::string("HTTP://LOCALHOST:80/"), DEFAULT_WORKSPACE_ORIGIN), "http://localhost");
  EXPECT_EQ(workspace_origin(std::string("not an address"), DEFAULT_WORKSPACE_ORIGIN), std::nullopt);
  EXPECT_EQ(workspace_origin(std::string("ftp://files.example"), DEFAULT_WORKSPACE_ORIGIN), std::nullopt);
}

// `saved` distinguishes no saved address (nullopt) from an empty one; the table expects both to
// mean the default.
struct OriginCase {
  std::string page;
  std::optional<std::string> saved;
  bool workspace;
};

TEST(WorkspaceOrigin, ProgramCommandOriginTable) {
  const OriginCase cases[] = {
      {"https://app.quorvik.com/", std::nullopt, true},
      {"https://app.quorvik.com/deep/path?q=1", std::string(), true},
      {"https://app.quorvik.com:8443/", std::nullopt, false},           // other port
      {"http://app.quorvik.com/", std::nullopt, false},                 // other scheme
      {"https://evil.app.quorvik.com/", std::nullopt, false},           // sub-domain
      {"https://app.quorvik.com.evil.example/", std::nullopt, false},
      {"https://user@app.quorvik.com/", std::nullopt, true},            // user info is no origin part
      {"http://127.0.0.1:4000/app", std::string("http://127.0.0.1:4000"), true},
      {"http://127.0.0.1:4001/app", std::string("http://127.0.0.1:4000"), false},
      {"https://app.quorvik.com/", std::string("http://127.0.0.1:4000"), false},  // saved wins over default
      {"http://localhost:4000/", std::string("http://127.0.0.1:4000"), false},
      {START, std::nullopt, false},
      {START, std::string("quorvik-app://localhost"), false},
      {"about:blank", std::nullopt, false},
      {"", std::nullopt, false},
      {"https://app.quorvik.com/", std::string("garbage"), false},
  };
  for (auto& c : cases) {
    auto ws = workspace_origin(c.saved, DEFAULT_WORKSPACE_ORIGIN);
    EXPECT_EQ(is_workspace_page(c.page, ws), c.workspace) << c.page << " saved " << c.saved.value_or("<none>");
  }
}

TEST(BridgeDecision, FacilityFirstThenOrigin) {
  auto ws = workspace_origin(std::nullopt, DEFAULT_WORKSPACE_ORIGIN);
  // The window is fixed to "main", so the routes below differ just by command and page.
  auto route = [&](std::string id, std::string url) { return authorize_bridge_call(perms(), id, {"main", url}, ws); };

  auto r = route("get_settings", WORKSPACE);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, CallRoute::Program);
  // Even a name no command has goes on to the dispatcher, which answers "not found".
  EXPECT_EQ(*route("no_such_command", WORKSPACE), CallRoute::Program);

  // The start page holds facility grants but may not run program commands; the workspace is the
  // reverse for the store.
  auto from_start = route("get_settings", START);
  ASSERT_FALSE(from_start.ok());
  EXPECT_EQ(from_start.error().message, "Command get_settings not allowed from this origin");
  EXPECT_FALSE(route("get_settings", "https://other.example/").ok());

  EXPECT_EQ(*route("plugin:store|get", START), CallRoute::Facility);
  // A refused facility call ends with the ACL text; it is not tried again as a program command,
  // not even from the workspace page.
  EXPECT_EQ(route("plugin:process|restart", START).error().message, "Command plugin:process|restart not allowed by ACL");
  EXPECT_EQ(route("plugin:store|get", WORKSPACE).error().message, "Command plugin:store|get not allowed by ACL");
}

}  // namespace
}  // namespace quorvik
