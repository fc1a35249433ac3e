/*
 * Reads and changes the profiles and entities tables. A method waits for the connection's lock,
 * runs its SQL through helpers such as query_one, query_list and execute, and turns a row into a
 * struct by column position, so a select list and its reader must change together. Arguments come
 * by value because the work may still be waiting for the lock after the call has returned its
 * task. Creating, choosing and deactivating a profile run in transactions, which keep the default
 * flag on one profile at most, and the lookups of the default profile also ask that it is active.
 */
#include "db/profile_repository.h"

#include "db/statements.h"

#include <utility>

namespace quorvik {

// The order here must match the select list in list_profile_rows: position 6 is is_active and
// position 9 is the counted pending_count. The first column that does not read ends the function
// with its error, before p is filled.
Result<ProfileRow> read_profile_row(const Statement& st) {
  ProfileRow p;
  TRY_INTO(id, st.text(0));
  TRY_INTO(display_name, st.text(1));
  TRY_INTO(quorvik_url, st.text(2));
  TRY_INTO(plan_tier, st.opt_text(3));
  TRY_INTO(tenant_id, st.opt_text(4));
  TRY_INTO(tenant_name, st.opt_text(5));
  TRY_INTO(is_active, st.flag(6));
  TRY_INTO(is_default, st.flag(7));
  TRY_INTO(last_connected_at, st.opt_text(8));
  TRY_INTO(pending_count, st.int64(9));
  p.id = std::move(id);
  p.display_name = std::move(display_name);
  p.quorvik_url = std::move(quorvik_url);
  p.plan_tier = std::move(plan_tier);
  p.tenant_id = std::move(tenant_id);
  p.tenant_name = std::move(tenant_name);
  p.is_active = is_active;
  p.is_default = is_default;
  p.last_connected_at = std::move(last_connected_at);
  p.pending_count = pending_count;
  return p;
}

// ---------------------------------------------------------------------------------------
// ProfileRepository

Task<Result<std::optional<DefaultProfile>>> ProfileRepository::find_default_profile() const {
  // The handle is copied before the first wait, so the code after co_await works on its own copy
  // and not on the member.
  auto db = db_;
  auto lock = co_await db->lock();
  auto r = query_one(
      *lock, "SELECT id, quorvik_url, vault_key_ref FROM profiles WHERE is_default = 1 AND is_active = 1 LIMIT 1",
      [](const Statement& st) -> Result<DefaultProfile> {
        TRY_INTO(id, st.text(0));
        TRY_INTO(url, st.text(1));
        TRY_INTO(ref, st.text(2));
        return DefaultProfile{std::move(id), std::move(url), std::move(ref)};
      });
  // Having no default profile is a normal answer and gives an empty optional, while any other
  // failure is passed on as an error.
  if (!r) {
    if (is_no_rows(r.error())) co_return std::optional<DefaultProfile>{};
    co_return std::move(r).error();
  }
  co_return std::optional<DefaultProfile>(std::move(*r));
}

Task<Result<ActiveProfile>> ProfileRepository::find_active_profile(std::string profile_id) const {
  // The filter on is_active makes an inactive profile look the same as an unknown id: both find no
  // row and end in the same message.
  return query_one_locked(
      db_, "Profile not found or not active",
      "SELECT quorvik_url, vault_key_ref FROM profiles WHERE id = ?1 AND is_active = 1",
      [](const Statement& st) -> Result<ActiveProfile> {
        TRY_INTO(url, st.text(0));
        TRY_INTO(ref, st.text(1));
        return ActiveProfile{std::move(url), std::move(ref)};
      },
      std::move(profile_id));
}

Task<Result<std::string>> ProfileRepository::get_profile_vault_key_ref(std::string profile_id) const {
  return query_one_locked(
      db_, "Profile not found", "SELECT vault_key_ref FROM profiles WHERE id = ?1",
      [](const Statement& st) { return st.text(0); }, std::move(profile_id));
}

Task<Result<std::string>> ProfileRepository::find_profile_by_tenant(std::string tenant_id) const {
  // Inactive profiles take part too, and with several profiles for one tenant the latest
  // created_at wins.
  return query_one_locked(
      db_, "No profile found for tenant", "SELECT id FROM profiles WHERE tenant_id = ?1 ORDER BY created_at DESC LIMIT 1",
      [](const Statement& st) { return st.text(0); }, std::move(tenant_id));
}

Task<Result<std::vector<ProfileRow>>> ProfileRepository::list_profile_rows() const {
  auto db = db_;
  auto lock = co_await db->lock();
  // The count is a subquery per profile, so a profile without history is still listed, with 0. An
  // inner join on sync_history would drop it.
  co_return query_list<ProfileRow>(
      *lock,
      "SELECT p.id, p.display_name, p.quorvik_url, p.plan_tier, p.tenant_id, p.tenant_name, p.is_active, "
      "p.is_default, p.last_connected_at, (SELECT COUNT(*) FROM sync_history sh WHERE sh.profile_id = p.id AND "
      "sh.status = 'pending') as pending_count FROM profiles p ORDER BY p.is_default DESC, p.display_name",
      read_profile_row);
}

Task<Result<void>> ProfileRepository::create_profile(NewProfile p) const {
  auto db = db_;
  auto lock = co_await db->lock();
  auto r = lock->transaction([&]() -> Result<void> {
    // The partial unique index admits one default: the new profile takes it over.
    if (auto c = execute(*lock, "UPDATE profiles SET is_default = 0, updated_at = ?1 WHERE is_default = 1",
                         p.created_at);
        !c)
      return std::move(c).error();
    auto ins = execute(*lock,
                       "INSERT INTO profiles (id, display_name, quorvik_url, vault_key_ref, plan_tier, tenant_id, "
                       "tenant_name, is_active, is_default, last_connected_at, created_at, updated_at) VALUES (?1, "
                       "?2, ?3, ?4, ?5, ?6, ?7, 1, 1, ?8, ?8, ?8)",
                       p.id, p.display_name, p.quorvik_url, p.vault_key_ref, p.plan_tier, p.tenant_id,
                       p.tenant_name, p.created_at);
    if (!ins) return std::move(ins).error();
    return ok_result();
  });
  // This runs after the transaction has ended but under the same lock. The failed insert is gone
  // by then, so NOT EXISTS looks at the other profiles only. The caller still gets the first
  // failure in r, even when this delete fails as well.
  if (!r) {
    // The key was stored for this profile alone; without the profile nothing could
    // ever reach or delete it.
    auto del = execute(*lock,
                       "DELETE FROM credential_store WHERE vault_key_ref = ?1 AND NOT EXISTS "
                       "(SELECT 1 FROM profiles WHERE vault_key_ref = ?1)",
                       p.vault_key_ref);
    if (!del) repo_log()->warn("Failed to remove credentials of the profile not created: {}", del.error());
  }
  co_return r;
}

Task<std::optional<std::string>> ProfileRepository::insert_entity(NewEntity e) const {
  auto db = db_;
  auto lock = co_await db->lock();
  auto ins = execute(*lock,
                     "INSERT OR IGNORE INTO entities (id, profile_id, quorvik_entity_id, entity_name, entity_code, "
                     "currency, is_active, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)",
                     e.id, e.profile_id, e.quorvik_entity_id, e.entity_name, e.entity_code, e.currency, e.is_active,
                     e.created_at);
  if (!ins) {
    repo_log()->warn("Failed to insert entity {}: {}", e.entity_name, ins.error());
    co_return std::nullopt;
  }
  // The count is 1 when the row was inserted and 0 when the insert was ignored, so e.id may be
  // handed out only in the first case.
  if (*ins > 0) co_return e.id;
  // Ignored: the profile already has this entity under an id of its own.
  auto stored = query_one(
      *lock, "SELECT id FROM entities WHERE profile_id = ?1 AND quorvik_entity_id = ?2",
      [](const Statement& st) { return st.text(0); }, e.profile_id, e.quorvik_entity_id);
  if (!stored) {
    repo_log()->warn("Failed to insert entity {}: {}", e.entity_name, stored.error());
    co_return std::nullopt;
  }
  co_return std::move(*stored);
}

Task<std::optional<std::string>> ProfileRepository::get_default_profile_id() const {
  auto db = db_;
  auto lock = co_await db->lock();
  auto r = query_one(
      *lock, "SELECT id FROM profiles WHERE is_default = 1 AND is_active = 1 LIMIT 1",
      [](const Statement& st) { return st.text(0); });
  // A failed query and a missing default profile look the same to the caller, and nothing is
  // logged here.
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

Task<Result<void>> ProfileRepository::rename_profile(std::string profile_id, std::string display_name,
                                                     std::string now) const {
  return execute_locked(db_, "UPDATE profiles SET display_name = ?1, updated_at = ?2 WHERE id = ?3",
                        std::move(display_name), std::move(now), std::move(profile_id));
}

Task<Result<void>> ProfileRepository::set_default_profile(std::string profile_id, std::string now) const {
  auto db = db_;
  auto lock = co_await db->lock();
  co_return lock->transaction([&]() -> Result<void> {
    auto found = query_one(
        *lock, "SELECT COUNT(*) FROM profiles WHERE id = ?1 AND is_active = 1",
        [](const Statement& st) { return st.int64(0); }, profile_id);
    if (!found) return with_message("Profile not found or not active", std::move(found).error());
    // The check comes before any update, so an unknown or inactive id leaves the present default
    // in place.
    if (*found == 0) return Error("Profile not found or not active");
    // Clearing must come before setting, since two defaults may not exist even for a moment. There
    // is no filter on the row, so updated_at changes on all profiles.
    if (auto r = execute(*lock, "UPDATE profiles SET is_default = 0, updated_at = ?1", now); !r)
      return std::move(r).error();
    if (auto r = execute(*lock, "UPDATE profiles SET is_default = 1, updated_at = ?1 WHERE id = ?2", now, profile_id);
        !r)
      return std::move(r).error();
    return ok_result();
  });
}

Task<Result<void>> ProfileRepository::deactivate_profile(std::string profile_id, std::string now) const {
  auto db = db_;
  auto lock = co_await db->lock();
  co_return lock->transaction([&]() -> Result<void> {
    // No other profile is promoted, so after deactivating the default one find_default_profile
    // gives absent until a new default is set.
    if (auto r = execute(*lock, "UPDATE profiles SET is_active = 0, is_default = 0, updated_at = ?1 WHERE id = ?2",
                         now, profile_id);
        !r)
      return std::move(r).error();
    if (auto r = execute(*lock, "UPDATE folder_configs SET is_active = 0, updated_at = ?1 WHERE profile_id = ?2", now,
                         profile_id);
        !r)
      return std::move(r).error();
    return ok_result();
  });
}
}  // namespace quorvik
