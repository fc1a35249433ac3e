#pragma once
// Listing, adding and switching the connected profiles.

#include "shell/app_state.h"
#include "util/json.h"

#include <string>

namespace quorvik {

Task<Result<OrderedJson>> list_profiles(AppStatePtr state);
Task<Result<OrderedJson>> add_profile(AppStatePtr state, std::string display_name, std::string url,
                                      std::string api_key);
// Only an existing, active profile becomes the default; otherwise the former default
// stays and the call fails with "Profile not found or not active".
Task<Result<OrderedJson>> switch_active_profile(AppStatePtr state, std::string profile_id);

}  // namespace quorvik
