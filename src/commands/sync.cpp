#include "commands/sync.h"

#include "commands/records.h"
#include "folder_sync.h"

#include <fmt/format.h>

namespace quorvik {

Task<Result<OrderedJson>> get_sync_status(AppStatePtr state) {
  SyncStatus s;
  // The flag is read before the folder id: the two are not one snapshot.
  s.is_syncing = state->sync_engine->is_syncing();
  s.current_folder_id = co_await state->sync_engine->current_folder();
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
