/*
 * Runs manual syncs on the shared sync engine and reports its status. The engine does the work
 * with the app's event sink and blocking pool, and these commands only prefix its errors and shape
 * the answer.
 */
#include "commands/sync.h"

#include "commands/records.h"
#include "intake/folder_sync.h"

#include <fmt/format.h>

namespace quorvik {

Task<Result<OrderedJson>> get_sync_status(AppStatePtr state) {
  auto now = state->sync_engine->sync_status().snapshot();
  // last_sync_all is not filled here, so this answer carries it as null.
  SyncStatus s;
  s.is_syncing = now.is_syncing;
  s.current_folder_id = std::move(now.current_folder_id);
  co_return to_json(s);
}

Task<Result<OrderedJson>> sync_folder_command(AppStatePtr state, AppHandlePtr app, std::string folder_id) {
  auto r = co_await sync_folder_with_status(state->sync_engine, app->events, app->runtime->blocking_pool(),
                                            std::move(folder_id));
  if (!r) co_return Error(fmt::format("Sync failed: {}", r.error()));
  co_return to_json(*r);
}

Task<Result<OrderedJson>> sync_all_command(AppStatePtr state, AppHandlePtr app) {
  auto r = co_await sync_all(state->sync_engine, app->events, app->runtime->blocking_pool());
  if (!r) co_return Error(fmt::format("Sync all failed: {}", r.error()));
  co_return to_json(*r);
}

}  // namespace quorvik
