/*
 * Decides for one bridge call whether the page may make it and which side handles it.
 * authorize_bridge_call splits calls by the "plugin:" prefix: prefixed ones are looked up in the
 * permission set, the others are judged by the page's origin alone. Addresses go through libcurl's
 * URL parser and come out in one normal form, so origins can be compared as plain text. An address
 * that does not parse yields no origin and therefore matches nothing. The set is filled by
 * build_permission_set and only read by the checks.
 */
#include "config/permissions.h"

#include "config/app_config.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>

namespace quorvik {
namespace {

struct FacilityGrants {
  std::string_view facility;
  std::vector<std::string_view> commands;
};

// The start page's facility commands, per facility. Several name facilities this program
// does not serve (window, menu, event, ...); they pass the check and then fail as not
// available.
const std::vector<FacilityGrants>& start_page_grants() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::vector<FacilityGrants> grants = {
      {"store", {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load",
                 "reload", "reset", "save", "set", "values"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"dialog", {"ask", "confirm", "message", "open", "save"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
        "register_action_types", "register_listener", "remove_active", "request_permission", "show"}},
      {"deep-link", {"get_current"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      // The two scope entries are no commands of the facility and match no call.
      {"fs", {"exists", "mkdir", "read", "read_dir", "read_file", "read_text_file",
              "read_text_file_lines", "read_text_file_lines_next", "scope-app-index",
              "scope-app-recursive"}},
      {"window",
       {"available_monitors", "current_monitor", "cursor_position", "inner_position", "inner_size",
        "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
        "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
        "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
        "scale_factor", "theme", "title", "is_always_on_top", "get_all_windows",
        "toggle_maximize", "show", "hide", "set_focus", "center", "close"}},
      {"menu",
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
        "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
        "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp",
        "is_checked", "set_checked", "set_icon"}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
        "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"}},
      {"app", {"version", "name", "identifier", "bundle_type", "framework_version",
               "register_listener", "remove_listener"}},
      {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname",
                "basename", "is_absolute"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"resources", {"close"}},
      {"vault", {"initialize", "destroy", "load", "save", "list_records", "get_store_record",
                 "insert_record", "remove_record"}},
      {"tally", {"tally_detect", "tally_import", "tally_list_companies"}},
      // "process" has no grant at all: the start page's restart call is refused.
  };
  return grants;
}

// Builds the map key, for example "plugin:store|get". The checks look up the caller's identifier
// as it is, so the two spellings must agree to the letter.
std::string identifier(std::string_view facility, std::string_view command) {
  return fmt::format("plugin:{}|{}", facility, command);
}

// Window and page must both match. A grant with an empty window list matches no call, whatever its
// context.
bool grant_matches(const Grant& g, const PageContext& page) {
  if (std::find(g.windows.begin(), g.windows.end(), page.window_label) == g.windows.end()) return false;
  if (g.context == Grant::Context::Local) return is_start_page(page.url);
  auto origin = web_origin(page.url);
  // web_origin gives a non-empty text or nothing, so a remote grant with an empty origin matches
  // no page.
  return origin && *origin == g.origin;
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct UrlParts {
  std::string scheme, host;
  std::optional<std::string> port;
};

// Splits an address into scheme, host and port, or gives nullopt when it does not parse or has no
// host. `any_scheme` lets through schemes that libcurl does not support itself, such as the
// program's own.
std::optional<UrlParts> parse_url(std::string_view url, bool any_scheme) {
  // The smart pointer frees the handle on every return path below.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
  if (!h) return std::nullopt;
  // libcurl wants a null-terminated string, which a string_view does not promise.
  std::string text(url);
  unsigned flags = any_scheme ? CURLU_NON_SUPPORT_SCHEME : 0;
  if (curl_url_set(h.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart p) -> std::optional<std::string> {
    char* out = nullptr;
    if (curl_url_get(h.get(), p, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    // The text belongs to libcurl, so it is copied before curl_free releases it.
    std::string s(out);
    curl_free(out);
    return s;
  };
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  // Scheme and host are lowered because their case carries no meaning. The port stays empty when
  // the address names none, as no flag asks libcurl to fill in the default.
  return UrlParts{lower(*scheme), lower(*host), part(CURLUPART_PORT)};
}

}  // namespace

// Grants are appended per identifier, so one key can hold several. Each of the three Tally
// identifiers ends up with three: the local one from the table and one for each of the two
// origins.
PermissionSet build_permission_set(std::string_view default_origin, std::string_view dev_origin) {
  PermissionSet set;
  const std::vector<std::string> main_window = {std::string(MAIN_WINDOW_LABEL)};
  for (auto& f : start_page_grants()) {
    for (auto c : f.commands) {
      set.allowed[identifier(f.facility, c)].push_back({Grant::Context::Local, {}, main_window});
    }
  }
  // The Tally identifiers are granted to the workspace origins too; no facility serves
  // them (the Tally commands are program commands called by their bare names).
  for (auto origin : {default_origin, dev_origin}) {
    auto o = web_origin(origin);
    for (auto c : {"tally_detect", "tally_import", "tally_list_companies"}) {
      // An origin that does not parse is stored as empty text, which leaves a grant that matches
      // no page.
      set.allowed[identifier("tally", c)].push_back({Grant::Context::Remote, o.value_or(""), main_window});
    }
  }
  return set;
}

std::optional<std::string> web_origin(std::string_view url) {
  auto p = parse_url(url, false);
  if (!p || (p->scheme != "http" && p->scheme != "https")) return std::nullopt;
  std::string origin = p->scheme + "://" + p->host;
  bool default_port = !p->port || (p->scheme == "http" && *p->port == "80") ||
                      (p->scheme == "https" && *p->port == "443");
  if (!default_port) origin += ":" + *p->port;
  return origin;
}

// Any path on the scheme and host counts, but an address with an explicit port does not.
bool is_start_page(std::string_view url) {
  auto p = parse_url(url, true);
  return p && p->scheme == APP_SCHEME && p->host == APP_HOST && !p->port;
}

std::optional<std::string> workspace_origin(const std::optional<std::string>& saved_server_url,
                                            std::string_view default_origin) {
  if (saved_server_url && !saved_server_url->empty()) return web_origin(*saved_server_url);
  return web_origin(default_origin);
}

// `workspace` must come from workspace_origin or web_origin. A raw address with a trailing slash
// would equal no page's origin.
bool is_workspace_page(std::string_view page_url, const std::optional<std::string>& workspace) {
  if (!workspace) return false;
  auto origin = web_origin(page_url);
  return origin && *origin == *workspace;
}

Result<void> check_facility_grant(const PermissionSet& permissions, std::string_view identifier,
                                  const PageContext& page) {
  // One text serves unknown identifiers, denied ones and pages that match no grant, so the caller
  // cannot tell these cases apart.
  auto refused = Error(fmt::format("Command {} not allowed by ACL", identifier));
  // Denials are checked first, so one that matches overrides any grant. One for another window or
  // origin does not, and the grants then decide.
  if (auto d = permissions.denied.find(identifier); d != permissions.denied.end()) {
    for (auto& g : d->second)
      if (grant_matches(g, page)) return refused;
  }
  auto it = permissions.allowed.find(identifier);
  if (it == permissions.allowed.end()) return refused;
  // A single matching grant is enough; their order has no effect.
  for (auto& g : it->second)
    if (grant_matches(g, page)) return ok_result();
  return refused;
}

std::string program_command_refusal(std::string_view command) {
  return fmt::format("Command {} not allowed from this origin", command);
}

// A prefixed identifier never falls back to the program route, even from a workspace page. For the
// program route the window label plays no part, and without a workspace origin each such call is
// refused.
Result<CallRoute> authorize_bridge_call(const PermissionSet& permissions, std::string_view identifier,
                                        const PageContext& page,
                                        const std::optional<std::string>& workspace) {
  if (identifier.starts_with("plugin:")) {
    if (auto r = check_facility_grant(permissions, identifier, page); !r) return std::move(r).error();
    return CallRoute::Facility;
  }
  // Only the page is judged; the command name is not looked up here, so a Program answer does not
  // mean that such a command exists.
  if (!is_workspace_page(page.url, workspace)) return Error(program_command_refusal(identifier));
  return CallRoute::Program;
}

}  // namespace quorvik
