#pragma once
// The compiled-in application configuration: identity, the one window, the security
// policy of the embedded start page, the tray icon, the deep-link scheme, the updater
// settings and the permission set. Built once from constants and the embedded start
// page, then only read.

#include "config/permissions.h"
#include "util/result.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvik {

// The default cloud workspace: the start page's default server, the updater's host and
// one of the two remote origins of the permission set.
inline constexpr std::string_view DEFAULT_WORKSPACE_ORIGIN = "https://app.quorvik.com";
// The local development origin of the permission set.
inline constexpr std::string_view DEV_WORKSPACE_ORIGIN = "http://localhost:3002";

// The program's own secure scheme that serves the embedded start page. It is not the
// deep-link scheme: links of that one come from outside and must never load content.
inline constexpr std::string_view APP_SCHEME = "quorvik-app";
inline constexpr std::string_view APP_HOST = "localhost";
inline constexpr std::string_view DEEP_LINK_SCHEME = "quorvik-desktop";

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
inline constexpr std::string_view MAIN_TRAY_ID = "main";
inline constexpr std::string_view TRAY_TOOLTIP = "Quorvik Desktop";

// The build sets it from the project's version. `--version` prints the two, with a space
// between them; the updater reads that line back from a downloaded program.
inline constexpr std::string_view APP_NAME = "Quorvik Desktop";
inline constexpr std::string_view APP_VERSION = QUORVIK_VERSION;
inline constexpr std::string_view APP_DESCRIPTION = "Quorvik Desktop \u2014 Intelligent Document Intake Agent";

inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data:; script-src 'self'; connect-src 'self' https: http://localhost:* "
    "http://127.0.0.1:* http://192.168.*:*; worker-src 'self' blob:";
static_assert(CONTENT_SECURITY_POLICY.size() == 231);

// Base64 of the minisign public-key file (comment line, key line) of the update-signing key.
inline constexpr std::string_view UPDATER_PUBKEY =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDU2Q0ZBMDJEMkNDOUE1QjgKUldTNHBja3NMYURQ"
    "VnJtUFVRVE94UXl6SWtQUzhrZEVma25kaEdTV2o3Vk1abm05M0VVQ2wxckgK";
static_assert(UPDATER_PUBKEY.size() == 152);

// One file of the embedded start page, keyed by its URL path ("/index.html").
struct EmbeddedAsset {
  std::string_view path;
  const unsigned char* data = nullptr;
  std::size_t size = 0;

  std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

struct AssetSet {
  std::vector<EmbeddedAsset> files;
  const EmbeddedAsset* find(std::string_view path) const;
};

// The MIME type the start page's files are served with, by extension.
std::string_view mime_type_for(std::string_view path);

struct WindowConfig {
  std::string label = std::string(MAIN_WINDOW_LABEL);
  std::string url = "index.html";
  std::string title = "Quorvik";
  int width = 1200, height = 800;
  int min_width = 900, min_height = 600;
  bool center = true;
  bool visible = false;
};

struct TrayConfig {
  std::string icon_path = "icons/icon.png";
  std::string tooltip = std::string(TRAY_TOOLTIP);
  std::optional<std::string> id;  // none: the icon is registered as "main"
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

struct PackageInfo {
  std::string product_name = "Quorvik";
  std::string version = std::string(APP_VERSION);
  std::string identifier = "com.quorvik.desktop";
  std::string package_name = "quorvik-desktop";
  std::string description = std::string(APP_DESCRIPTION);
  std::vector<std::string> authors = {"Quorvik"};
};

struct AppContext {
  PackageInfo package;
  WindowConfig window;
  TrayConfig tray;
  std::vector<std::string> deep_link_schemes;
  UpdaterConfig updater;
  // The start page's policy with the script's digest added to script-src: what the
  // scheme handler sends as the Content-Security-Policy header of the page.
  std::string content_security_policy;
  PermissionSet permissions;
  AssetSet assets;
  EmbeddedAsset tray_image;     // the tray's PNG, compiled in
  EmbeddedAsset web_extension;  // the web page process's extension, compiled in
};

// True for "major.minor.patch" with optional "-pre" and "+build" parts.
bool is_semantic_version(std::string_view text);

// "'sha256-<base64>'" of a script's bytes, the form a policy names a script by.
std::string csp_script_hash(std::string_view script);

// The policy with `hashes` appended to its script-src directive.
std::string policy_with_script_hashes(std::string_view policy, const std::vector<std::string>& hashes);

// The deep links among a launch's arguments: those that are URLs of `scheme`, in order.
std::vector<std::string> deep_links_in(const std::vector<std::string>& args, std::string_view scheme);

// Builds the whole context from the constants and the embedded start page. Fails only
// when a constant does not parse, or the asset set has no "/index.html".
Result<AppContext> build_app_context(AssetSet assets, EmbeddedAsset tray_image = {},
                                     EmbeddedAsset web_extension = {});

}  // namespace quorvik
