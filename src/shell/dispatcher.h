#pragma once
// The command table of the bridge: 32 names, matched exactly, each answered by its
// handler. The window layer spawns one dispatch per call (so calls never wait for one
// another here) and sends the answer back: a JSON value, or the error's message as the
// call's failure text.

#include "shell/app_state.h"
#include "util/json.h"
#include "util/result.h"

#include <array>
#include <string>
#include <string_view>

namespace quorvik {

inline constexpr std::array<std::string_view, 32> COMMAND_NAMES = {
    "test_connection",      "get_connection_status", "disconnect_profile", "list_profiles",
    "add_profile",          "switch_active_profile", "list_folders",       "add_folder",
    "update_folder",        "remove_folder",         "toggle_folder_active", "pick_folder",
    "detect_cloud_folders", "get_queue",             "get_queue_entry",    "approve_entry",
    "bulk_approve",         "reject_entry",          "get_file_preview",   "get_history",
    "clear_history",        "export_history_csv",    "get_settings",       "update_settings",
    "get_sync_status",      "sync_all",              "sync_folder",        "tally_detect",
    "tally_list_companies", "tally_import",          "open_oauth_browser", "exchange_oauth_code",
};

// Whether a name is one of the table's (whole name, letter case included).
bool is_command(std::string_view name);

// A bridge call's arguments from their JSON text. Refused before any handler runs, with
// "invalid args for command `{}`: {}", when the text is not JSON or nests deeper than
// JSON_MAX_DEPTH.
Result<Json> read_bridge_args(std::string_view command, std::string_view text);

// Reads the call's arguments (camelCase keys; optional = absent or null; unknown keys
// ignored), runs the handler and gives its answer. Errors: "Command {} not found",
// "command {} missing required key {}", "invalid args `{}` for command `{}`: {}", or the
// handler's own text. Records keep their field order; maps come in byte order.
Task<Result<OrderedJson>> dispatch_command(AppHandlePtr app, AppStatePtr state, std::string name, Json args);

// The bridge's answer text for the page's script: {"ok":true,"value":…} for a value,
// {"error":"…","ok":false} for a failure. A text value (a CSV export can be hundreds of
// MB) becomes the answer inside its own buffer, never copied.
std::string bridge_reply(Result<OrderedJson> result);

}  // namespace quorvik
