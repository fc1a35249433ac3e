/*
 * Checks the fixed configuration the application starts with and the small text rules around it.
 * One group builds the context from a tiny asset set and compares the result with the expected
 * constants, including the content security policy, which is partly computed from the script in
 * that set. The other group needs no context: it tries the version check, the MIME lookup and the
 * picking of deep links on plain strings.
 */
#include "config/app_config.h"

#include <gtest/gtest.h>

namespace quorvik {
namespace {

const unsigned char INDEX[] = "<!doctype html><div id=\"root\"></div>";
const unsigned char SCRIPT[] = "console.log(1)\n";

// Both sizes leave out the NUL that ends a string literal; counting it would change the script's
// digest. The arrays have file scope, so their bytes outlive the returned set.
AssetSet page_assets() {
  AssetSet a;
  a.files.push_back({"/index.html", INDEX, sizeof(INDEX) - 1});
  a.files.push_back({"/assets/index-abcd1234.js", SCRIPT, sizeof(SCRIPT) - 1});
  return a;
}

// The expected values repeat the configured ones, so a deliberate change there, such as a new
// version number, has to be made here as well.
TEST(AppContext, CompiledInValues) {
  auto ctx = build_app_context(page_assets());
  ASSERT_TRUE(ctx.ok()) << ctx.error().message;
  EXPECT_EQ(ctx->package.identifier, "com.quorvik.desktop");
  EXPECT_EQ(ctx->package.version, "2.0.1");
  EXPECT_EQ(ctx->window.label, "main");
  EXPECT_EQ(ctx->window.url, "index.html");
  EXPECT_FALSE(ctx->window.visible);
  EXPECT_EQ(ctx->window.width, 1200);
  EXPECT_EQ(ctx->window.min_height, 600);
  EXPECT_EQ(ctx->tray.tooltip, "Quorvik Desktop");
  EXPECT_FALSE(ctx->tray.id.has_value());
  EXPECT_EQ(ctx->deep_link_schemes, std::vector<std::string>{"quorvik-desktop"});
  EXPECT_EQ(ctx->updater.endpoints, std::vector<std::string>{"https://app.quorvik.com/dl/latest.json"});
  // Only the length of the key is compared, which catches a cut or padded value but not a
  // different one of the same size.
  EXPECT_EQ(ctx->updater.pubkey.size(), 152u);
  EXPECT_EQ(ctx->permissions.allowed_count(), 154u);
  EXPECT_NE(ctx->assets.find("/index.html"), nullptr);
}

TEST(AppContext, PolicyCarriesTheScriptDigest) {
  auto ctx = build_app_context(page_assets());
  ASSERT_TRUE(ctx.ok());
  // sha256("console.log(1)\n"), Base64.
  const std::string hash = csp_script_hash("console.log(1)\n");
  // The hash comes quoted for the policy: 8 characters for the opening quote and "sha256-", 44 for
  // the Base64 of 32 bytes, and 1 for the closing quote make 53.
  EXPECT_EQ(hash.size(), 53u);
  // The digest stands in script-src, after 'self'. It is taken over the exact bytes of the script,
  // newline included, so the text hashed above must stay equal to SCRIPT.
  EXPECT_EQ(ctx->content_security_policy,
            "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
            "font-src 'self' data:; script-src 'self' " + hash + "; connect-src 'self' https: "
            "http://localhost:* http://127.0.0.1:* http://192.168.*:*; worker-src 'self' blob:");
}

TEST(AppContext, FailsWithoutAStartPage) {
  // With no files there is no /index.html, and the build reports an error instead of giving a
  // context without a page.
  AssetSet none;
  EXPECT_FALSE(build_app_context(none).ok());
}

TEST(AppContext, SemanticVersionTable) {
  // Three numbers are required, without leading zeros. The zero rule also covers a numeric
  // pre-release part, so "1.2.3-01" fails, and a trailing dash with nothing after it fails too.
  const std::pair<const char*, bool> cases[] = {
      {"2.0.1", true}, {"0.0.0", true}, {"1.2.3-rc.1", true}, {"1.2.3+build.5", true},
      {"1.2.3-beta+exp.sha.5114f85", true}, {"1.2", false}, {"1.2.3.4", false}, {"01.2.3", false},
      {"1.2.3-01", false}, {"v1.2.3", false}, {"", false}, {"1.2.3-", false}, {"1..3", false}};
  for (auto& [text, ok] : cases) EXPECT_EQ(is_semantic_version(text), ok) << text;
}

// The type follows from the extension. A name without one, like "/blob", falls back to the general
// binary type.
TEST(AppContext, MimeTypes) {
  EXPECT_EQ(mime_type_for("/index.html"), "text/html");
  EXPECT_EQ(mime_type_for("/assets/index-1.js"), "text/javascript");
  EXPECT_EQ(mime_type_for("/assets/index-1.css"), "text/css");
  EXPECT_EQ(mime_type_for("/assets/32x32-1.png"), "image/png");
  EXPECT_EQ(mime_type_for("/blob"), "application/octet-stream");
}

TEST(AppContext, DeepLinksAmongLaunchArguments) {
  const std::vector<std::string> args = {"--flag", "quorvik-desktop://auth/callback?brimora_code=1",
                                         "https://example.com/", "QUORVIK-DESKTOP://x", "quorvik-desktop:",
                                         "quorvik-desktopx://y", "quorvik-desktop://auth/callback?brimora_code=2"};
  // The scheme matches in either letter case but needs "://" right after it, which rules out
  // "quorvik-desktop:" and the longer "quorvik-desktopx". Matches keep their order and their
  // original spelling.
  EXPECT_EQ(deep_links_in(args, "quorvik-desktop"),
            (std::vector<std::string>{"quorvik-desktop://auth/callback?brimora_code=1", "QUORVIK-DESKTOP://x",
                                      "quorvik-desktop://auth/callback?brimora_code=2"}));
  EXPECT_TRUE(deep_links_in({}, "quorvik-desktop").empty());
}

}  // namespace
}  // namespace quorvik
