#pragma once
// Which page may call what through the command bridge.
//
// Facility commands ("plugin:<facility>|<command>") need a grant that names the calling
// window and matches the page: a local grant matches the embedded start page, a remote
// grant a page of its origin. The program's own commands carry no grant: they are taken
// only from the workspace origin, the server address the start page saved (or the
// default workspace when none or an empty one is saved).

#include "util/result.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvik {

struct Grant {
  enum class Context { Local, Remote };
  Context context = Context::Local;
  std::string origin;                  // Remote only: the origin every page of which matches
  std::vector<std::string> windows;    // window labels the grant names
};

struct PermissionSet {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;
  std::map<std::string, std::vector<Grant>, std::less<>> denied;  // empty in this program

  std::size_t allowed_count() const { return allowed.size(); }
};

// The compiled-in grants: the start page's facility commands in the window "main", and
// the three Tally identifiers for the two remote origins as well.
PermissionSet build_permission_set(std::string_view default_origin, std::string_view dev_origin);

// The page that sent a call: the label of its window and the address of its top-level
// document.
struct PageContext {
  std::string window_label;
  std::string url;
};

// "scheme://host[:port]" of an http(s) URL, scheme and host in lower case and the port
// only when it is not the scheme's default; nullopt for anything else.
std::optional<std::string> web_origin(std::string_view url);

// The embedded start page: a document served from the program's own scheme.
bool is_start_page(std::string_view url);

// The workspace origin: the saved server address when it is set and not empty, else
// the default. nullopt when the saved text is no http(s) address (then no page is the
// workspace).
std::optional<std::string> workspace_origin(const std::optional<std::string>& saved_server_url,
                                            std::string_view default_origin);

// True when the page's top-level document is of the workspace origin.
bool is_workspace_page(std::string_view page_url, const std::optional<std::string>& workspace);

// The grant check of a facility command; the error is "Command {} not allowed by ACL".
Result<void> check_facility_grant(const PermissionSet& permissions, std::string_view identifier,
                                  const PageContext& page);

enum class CallRoute { Facility, Program };

// The bridge's decision for one call, in order: a facility command needs a grant; a
// program command needs the workspace origin. Answers where the call goes, or the
// refusal that the page's call fails with.
Result<CallRoute> authorize_bridge_call(const PermissionSet& permissions, std::string_view identifier,
                                        const PageContext& page,
                                        const std::optional<std::string>& workspace);

// The refusal of a program command from a page outside the workspace origin.
std::string program_command_refusal(std::string_view command);

}  // namespace quorvik
