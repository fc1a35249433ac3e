/*
 * Turns a service URL and an API key into a stored profile, reports how the connection stands, and
 * retires a profile. In connect_profile the two calls to the service come before any write, so a
 * key the service rejects leaves nothing behind. The key goes to the auth provider, while the
 * profile row is given the reference it was stored under. Disconnecting reads that reference back
 * to delete the key.
 */
#include "commands/connection.h"

#include "util/encoding.h"
#include "util/log.h"
#include "util/time.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvik {
namespace {
auto logger() { return get_logger("quorvik_desktop_lib::commands::connection"); }
}  // namespace

Task<Result<ConnectedProfile>> connect_profile(AppStatePtr state, std::string url, std::string api_key) {
  const std::string authorization = "Bearer " + api_key;

  auto health = co_await state->api_client->health_check(url, authorization);
  if (!health) co_return Error(fmt::format("Connection failed: {}", health.error().text()));

  auto entities = co_await state->api_client->list_entities(url, authorization);
  if (!entities) co_return Error(fmt::format("Failed to fetch entities: {}", entities.error().text()));

  // This uuid is separate from the profile id, so the key cannot be located from the profile id
  // alone; the reference saved in the profile row is what leads back to it.
  const std::string vault_key_ref = "profile-" + uuid_v4();
  if (auto stored = co_await state->auth_provider->store_credentials(vault_key_ref, api_key); !stored)
    co_return Error(fmt::format("Failed to store credentials: {}", stored.error()));

  const std::string profile_id = uuid_v4();
  const std::string now = now_rfc3339();
  NewProfile profile{profile_id,       health->tenant_name, url, vault_key_ref, health->plan_tier,
                     health->tenant_id, health->tenant_name, now};
  if (auto created = co_await state->profile_repo.create_profile(std::move(profile)); !created)
    co_return Error(fmt::format("Failed to create profile: {}", created.error()));

  ConnectedProfile out;
  out.profile_id = profile_id;
  out.result.success = true;
  out.result.tenant_id = health->tenant_id;
  out.result.tenant_name = health->tenant_name;
  out.result.plan_tier = health->plan_tier;
  for (const auto& e : *entities) {
    NewEntity row{uuid_v4(), profile_id, e.id, e.entity_name, e.entity_code, e.currency, e.is_active, now};
    // Copied out first, because the row is moved into insert_entity below and its id is still
    // needed as the fallback.
    std::string generated = row.id;
    // An entity the profile already holds answers the id of its stored row, so the id
    // the page later passes to add_folder names a real row.
    auto stored_id = co_await state->profile_repo.insert_entity(std::move(row));
    out.result.entities.push_back({stored_id.value_or(generated), e.entity_name, e.entity_code, e.currency});
  }
  logger()->info("Connected to {} ({}) — {} entities", health->tenant_name, url, entities->size());
  co_return out;
}

// A successful test is a full connection: the key is stored and a profile created, and the answer
// leaves out the new profile's id.
Task<Result<OrderedJson>> test_connection(AppStatePtr state, std::string url, std::string api_key) {
  auto r = co_await connect_profile(state, std::move(url), std::move(api_key));
  if (!r) co_return std::move(r).error();
  co_return to_json(r->result);
}

Task<Result<OrderedJson>> get_connection_status(AppStatePtr state) {
  ConnectionStatus status;
  status.connected = state->circuit_breaker->is_online();
  int64_t queued = co_await state->offline_queue->count();
  // Clamped to the range of the 32-bit field: -1 becomes 0, and 5000000000 becomes 4294967295
  // instead of wrapping round.
  status.queued_count = queued < 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(queued, UINT32_MAX));
  status.active_profile_id = co_await state->profile_repo.get_default_profile_id();
  co_return to_json(status);
}

Task<Result<OrderedJson>> disconnect_profile(AppStatePtr state, std::string profile_id) {
  auto ref = co_await state->profile_repo.get_profile_vault_key_ref(profile_id);
  if (!ref) co_return Error("Profile not found");
  // The profile is deactivated whether or not its key could be removed.
  (void)co_await state->auth_provider->delete_credentials(*ref);
  if (auto r = co_await state->profile_repo.deactivate_profile(profile_id, now_rfc3339()); !r)
    co_return std::move(r).error();
  logger()->info("Disconnected profile: {}", profile_id);
  co_return OrderedJson(nullptr);
}

}  // namespace quorvik
