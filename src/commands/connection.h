#pragma once
// Connecting the agent to a tenant, reading how the connection stands, disconnecting.

#include "shell/app_state.h"
#include "commands/records.h"

#include <string>

namespace quorvik {

// A connection's result and the id of the profile row it created.
struct ConnectedProfile {
  ConnectionTestResult result;
  std::string profile_id;
};

// Proves the key against the service, stores it, creates the profile (active and default)
// and its entities.
Task<Result<ConnectedProfile>> connect_profile(AppStatePtr state, std::string url, std::string api_key);

Task<Result<OrderedJson>> test_connection(AppStatePtr state, std::string url, std::string api_key);
Task<Result<OrderedJson>> get_connection_status(AppStatePtr state);
Task<Result<OrderedJson>> disconnect_profile(AppStatePtr state, std::string profile_id);

}  // namespace quorvik
