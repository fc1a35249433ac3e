/*
 * Lists the stored profiles, adds one and chooses the default. Adding relies on connect_profile to
 * check the key and create the row, then renames that row if the user chose another name.
 */
#include "commands/profiles.h"

#include "commands/connection.h"
#include "commands/records.h"
#include "util/log.h"
#include "util/time.h"

namespace quorvik {
namespace {
auto logger() { return get_logger("quorvik_desktop_lib::commands::profiles"); }
}  // namespace

Task<Result<OrderedJson>> list_profiles(AppStatePtr state) {
  auto rows = co_await state->profile_repo.list_profile_rows();
  if (!rows) co_return std::move(rows).error();
  OrderedJson out = OrderedJson::array();
  for (const auto& row : *rows) out.push_back(to_json(row));
  co_return out;
}

Task<Result<OrderedJson>> add_profile(AppStatePtr state, std::string display_name, std::string url,
                                      std::string api_key) {
  // The url is copied here because the log line and the summary still need it; the key is not used
  // again and is moved.
  auto connected = co_await connect_profile(state, url, std::move(api_key));
  if (!connected) co_return std::move(connected).error();
  // The profile is the one this connection created, not whichever of the tenant is newest.
  const std::string& profile_id = connected->profile_id;
  const auto& result = connected->result;
  // The new row already bears the tenant's name, so a write is needed only for a different one. A
  // missing tenant name compares as empty, so any non-empty display name then causes a rename.
  if (display_name != result.tenant_name.value_or(std::string())) {
    if (auto r = co_await state->profile_repo.rename_profile(profile_id, display_name, now_rfc3339()); !r)
      co_return std::move(r).error();
  }
  logger()->info("Added profile: {} ({})", display_name, url);
  ProfileSummary s;
  s.id = profile_id;
  s.display_name = display_name;
  s.quorvik_url = url;
  s.plan_tier = result.plan_tier;
  s.tenant_id = result.tenant_id;
  s.tenant_name = result.tenant_name;
  s.is_active = true;
  s.is_default = true;
  s.last_connected_at = now_rfc3339();
  s.pending_count = 0;
  co_return to_json(s);
}

Task<Result<OrderedJson>> switch_active_profile(AppStatePtr state, std::string profile_id) {
  auto now = now_rfc3339();
  // Being active here means being the default profile: get_connection_status reports the default
  // profile's id as the active one.
  if (auto r = co_await state->profile_repo.set_default_profile(profile_id, now); !r) co_return std::move(r).error();
  logger()->info("Switched active profile to: {}", profile_id);
  co_return OrderedJson(nullptr);
}

}  // namespace quorvik
