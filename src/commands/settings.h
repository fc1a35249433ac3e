#pragma once
// The page's preferences: global settings overlaid by one profile's, and writing them.

#include "shell/app_state.h"
#include "util/json.h"

#include <optional>
#include <string>

namespace quorvik {

inline constexpr const char* SETTINGS_CHANGED_EVENT = "settings-changed";

Task<Result<OrderedJson>> get_settings(AppStatePtr state, std::optional<std::string> profile_id);
// Writes each key in turn; "settings-changed" {"changed_keys"} tells the page once all are
// written. A failed key ends the call (earlier keys stay written, no event).
Task<Result<OrderedJson>> update_settings(AppStatePtr state, AppHandlePtr app, Json updates,
                                          std::optional<std::string> profile_id);

}  // namespace quorvik
