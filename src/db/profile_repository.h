#pragma once
// The profiles and entities tables (the rules of every repository: db/statements.h).

#include "db/database.h"
#include "platform/runtime.h"
#include "util/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvik {

struct DefaultProfile {
  std::string id;
  std::string quorvik_url;
  std::string vault_key_ref;
};

struct ActiveProfile {
  std::string quorvik_url;
  std::string vault_key_ref;
};

// One row of list_profile_rows.
struct ProfileRow {
  std::string id;
  std::string display_name;
  std::string quorvik_url;
  std::optional<std::string> plan_tier;
  std::optional<std::string> tenant_id;
  std::optional<std::string> tenant_name;
  bool is_active = false;
  bool is_default = false;
  std::optional<std::string> last_connected_at;
  int64_t pending_count = 0;  // the profile's history rows with status 'pending'
};

// The values of a new profile row. created_at is the time stamp written into
// last_connected_at, created_at and updated_at.
struct NewProfile {
  std::string id;
  std::string display_name;
  std::string quorvik_url;
  std::string vault_key_ref;
  std::optional<std::string> plan_tier;
  std::string tenant_id;
  std::string tenant_name;
  std::string created_at;
};

struct NewEntity {
  std::string id;
  std::string profile_id;
  std::string quorvik_entity_id;
  std::string entity_name;
  std::optional<std::string> entity_code;
  std::string currency;
  bool is_active = true;
  std::string created_at;  // written into created_at and updated_at
};

// The current row of a stepped statement; columns by position.
Result<ProfileRow> read_profile_row(const Statement& st);

class ProfileRepository {
 public:
  explicit ProfileRepository(DatabasePtr db) : db_(std::move(db)) {}

  // The default active profile; absent when there is none.
  Task<Result<std::optional<DefaultProfile>>> find_default_profile() const;
  // Error "Profile not found or not active".
  Task<Result<ActiveProfile>> find_active_profile(std::string profile_id) const;
  // Active or not. Error "Profile not found".
  Task<Result<std::string>> get_profile_vault_key_ref(std::string profile_id) const;
  // The newest profile of the tenant. Error "No profile found for tenant".
  Task<Result<std::string>> find_profile_by_tenant(std::string tenant_id) const;
  // Default profile first, then by display name.
  Task<Result<std::vector<ProfileRow>>> list_profile_rows() const;

  // Inserts the profile, active and default, in one transaction with clearing the former
  // default. When the insert fails nothing changes, and the credential stored under the
  // new vault reference is removed (unless another profile holds that reference), so a
  // failed connection leaves no orphaned API key behind.
  Task<Result<void>> create_profile(NewProfile p) const;
  // INSERT OR IGNORE on (profile_id, quorvik_entity_id). Gives the id of the row that now
  // holds the entity (the existing row's id when it was already there); a failure is
  // logged ("Failed to insert entity {}: {}") and gives absent.
  Task<std::optional<std::string>> insert_entity(NewEntity e) const;
  // The default active profile's id; absent for none and on any failure.
  Task<std::optional<std::string>> get_default_profile_id() const;
  Task<Result<void>> rename_profile(std::string profile_id, std::string display_name, std::string now) const;
  // In one transaction, and only for an existing active profile (else "Profile not found
  // or not active" and nothing changes): clears every default flag, then sets this one.
  Task<Result<void>> set_default_profile(std::string profile_id, std::string now) const;
  // In one transaction: the profile inactive and not default, and its folders inactive.
  Task<Result<void>> deactivate_profile(std::string profile_id, std::string now) const;

 private:
  DatabasePtr db_;
};

}  // namespace quorvik
