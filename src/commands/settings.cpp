/*
 * Reads the merged preferences as one JSON object and writes changed ones key by key through the
 * settings repository, then announces the written keys as an event.
 */
#include "commands/settings.h"

#include "commands/records.h"
#include "util/time.h"

namespace quorvik {

Task<Result<OrderedJson>> get_settings(AppStatePtr state, std::optional<std::string> profile_id) {
  auto settings = co_await state->settings_repo.read_settings(std::move(profile_id));
  if (!settings) co_return std::move(settings).error();
  co_return to_ordered(*settings);
}

Task<Result<OrderedJson>> update_settings(AppStatePtr state, AppHandlePtr app, Json updates,
                                          std::optional<std::string> profile_id) {
  // Taken once, so all keys of one call carry the same time.
  const std::string now = now_rfc3339();
  Json changed = Json::array();
  for (const auto& [key, value] : updates.items()) {
    if (auto r = co_await state->settings_repo.write_setting(profile_id, key, json_dump(value), now); !r)
      co_return std::move(r).error();
    changed.push_back(key);
  }
  // Without an app or its event sink the writes still succeed silently; empty updates send an
  // empty list.
  if (app && app->events) app->events->emit(SETTINGS_CHANGED_EVENT, Json{{"changed_keys", changed}});
  co_return OrderedJson(nullptr);
}

}  // namespace quorvik
