#pragma once
// Manual syncs and the sync status the page polls.

#include "shell/app_state.h"
#include "util/json.h"

#include <string>

namespace quorvik {

Task<Result<OrderedJson>> get_sync_status(AppStatePtr state);
// "Sync failed: {}" when the folder cannot be synced.
Task<Result<OrderedJson>> sync_folder_command(AppStatePtr state, AppHandlePtr app, std::string folder_id);
// "Sync all failed: {}" when the folder list cannot be read.
Task<Result<OrderedJson>> sync_all_command(AppStatePtr state, AppHandlePtr app);

}  // namespace quorvik
