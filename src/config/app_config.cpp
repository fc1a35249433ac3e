/*
 * Assembles the AppContext that the rest of the program reads. build_app_context checks the
 * version and the start page first, then hashes the page's scripts into the security policy, fills
 * in the link scheme and updater settings, checks the two workspace origins, builds the permission
 * set from them, and last moves the assets in. The first check that fails ends the build with its
 * message, so no partly filled context gets out. The other functions work from their arguments
 * alone and share no changing state.
 */
#include "config/app_config.h"

#include "util/encoding.h"

#include <fmt/format.h>

#include <array>
#include <cctype>

namespace quorvik {
namespace {

// Takes "0" and "10", refuses "", "01" and "1a". The digits are never converted to a number, so a
// long run of them cannot overflow.
bool is_numeric_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return s.size() == 1 || s[0] != '0';
}

// Checks the parts between dots one by one; an empty part fails, so "a..b", ".a" and "a." are
// refused. With the flag set, "rc.01" fails but "rc.0a" passes, because the leading-zero rule
// concerns parts made of digits alone.
bool is_dot_separated(std::string_view s, bool numeric_no_leading_zero) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    bool all_digits = true;
    for (char c : part) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
      if (!std::isdigit(static_cast<unsigned char>(c))) all_digits = false;
    }
    if (numeric_no_leading_zero && all_digits && !is_numeric_identifier(part)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string sha256_base64(std::string_view bytes) {
  auto digest = sha256(bytes);
  return base64_encode(std::span<const unsigned char>(digest.data(), digest.size()));
}

}  // namespace

// The first entry with the exact path wins. The pointer refers into `files`, so adding or removing
// entries can leave it dangling.
const EmbeddedAsset* AssetSet::find(std::string_view path) const {
  for (auto& f : files)
    if (f.path == path) return &f;
  return nullptr;
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> types = {{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
  }};
  // Suffixes are compared with case, so "/a.JS" falls through to the octet-stream default.
  for (auto& [ext, type] : types)
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return type;
  return "application/octet-stream";
}

bool is_semantic_version(std::string_view text) {
  // The build part is cut off before the hyphen is looked for, since it may hold one itself: in
  // "1.2.3+a-b" the hyphen would otherwise split off "1.2.3+a" as the core.
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    if (!is_dot_separated(text.substr(plus + 1), false)) return false;
    text = text.substr(0, plus);
  }
  // The first hyphen ends the core and later ones belong to the pre-release: "1.0.0-rc-1" leaves
  // "1.0.0" and "rc-1".
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    if (!is_dot_separated(text.substr(dash + 1), true)) return false;
    text = text.substr(0, dash);
  }
  int parts = 0;
  size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!is_numeric_identifier(part)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

std::string csp_script_hash(std::string_view script) { return fmt::format("'sha256-{}'", sha256_base64(script)); }

std::string policy_with_script_hashes(std::string_view policy, const std::vector<std::string>& hashes) {
  std::string out;
  size_t start = 0;
  while (start <= policy.size()) {
    auto semi = policy.find(';', start);
    auto directive = policy.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    std::string d(directive);
    auto first = d.find_first_not_of(' ');
    // The eleven characters include the space after the name, which keeps "script-src-elem" from
    // matching. Leading spaces are skipped for the test but stay in the output.
    if (first != std::string::npos && d.compare(first, 11, "script-src ") == 0) {
      for (auto& h : hashes) d += " " + h;
    }
    out += d;
    if (semi == std::string_view::npos) break;
    out += ";";
    start = semi + 1;
  }
  return out;
}

std::vector<std::string> deep_links_in(const std::vector<std::string>& args, std::string_view scheme) {
  std::vector<std::string> out;
  for (auto& a : args) {
    // The length test comes first so that the index stays in bounds. It also demands text after
    // the colon: for the scheme "ab", "ab:" is skipped and "ab:x" goes on.
    if (a.size() <= scheme.size() + 1 || a[scheme.size()] != ':') continue;
    bool same = true;
    // Only the argument is lowered, so `scheme` must be given in lower case to match at all.
    for (size_t i = 0; i < scheme.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(a[i])) == scheme[i];
    if (same) out.push_back(a);
  }
  return out;
}

Result<AppContext> build_app_context(AssetSet assets, EmbeddedAsset tray_image, EmbeddedAsset web_extension) {
  AppContext ctx;
  if (!is_semantic_version(ctx.package.version))
    return Error(fmt::format("version {} is not a semantic version", ctx.package.version));
  if (!assets.find("/index.html")) return Error("the embedded start page has no /index.html");

  // The page's one script file, named by its digest in the policy.
  std::vector<std::string> hashes;
  for (auto& f : assets.files) {
    if (f.path.starts_with("/assets/") && mime_type_for(f.path) == "text/javascript")
      hashes.push_back(csp_script_hash(f.bytes()));
  }
  ctx.content_security_policy = policy_with_script_hashes(CONTENT_SECURITY_POLICY, hashes);

  ctx.deep_link_schemes = {std::string(DEEP_LINK_SCHEME)};
  ctx.updater.endpoints = {std::string(DEFAULT_WORKSPACE_ORIGIN) + "/dl/latest.json"};
  ctx.updater.pubkey = std::string(UPDATER_PUBKEY);

  // Checked before the set is built, because build_permission_set stores an empty origin for one
  // that does not parse and reports no error.
  if (!web_origin(DEFAULT_WORKSPACE_ORIGIN) || !web_origin(DEV_WORKSPACE_ORIGIN))
    return Error("a workspace origin does not parse");
  ctx.permissions = build_permission_set(DEFAULT_WORKSPACE_ORIGIN, DEV_WORKSPACE_ORIGIN);
  // The move has to follow the lookup and the hashing loop, which both read `assets`. Only
  // pointers to file bytes travel along, so those bytes must outlive the context.
  ctx.assets = std::move(assets);
  ctx.tray_image = tray_image;
  ctx.web_extension = web_extension;
  return ctx;
}

}  // namespace quorvik
