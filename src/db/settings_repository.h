#pragma once
// The settings table (the rules of every repository: db/statements.h).

#include "db/database.h"
#include "platform/runtime.h"
#include "util/json.h"
#include "util/result.h"

#include <optional>
#include <string>

namespace quorvik {

struct SettingRow {
  std::string setting_key;
  std::string setting_value;  // JSON text as stored
};

// The current row of a stepped statement; columns by position.
Result<SettingRow> read_global_setting_row(const Statement& st);
Result<SettingRow> read_profile_setting_row(const Statement& st);

class SettingsRepository {
 public:
  explicit SettingsRepository(DatabasePtr db) : db_(std::move(db)) {}

  // Global settings, overlaid by the profile's own when a profile id is given. A value
  // that is not valid JSON is given as a JSON string of the stored text.
  Task<Result<Json>> read_settings(std::optional<std::string> profile_id) const;
  // `value_json` is the compact JSON text to store. One row per (profile, key); the
  // global scope keeps one row per key too.
  Task<Result<void>> write_setting(std::optional<std::string> profile_id, std::string key, std::string value_json,
                                   std::string now) const;

  const DatabasePtr& database() const { return db_; }

 private:
  DatabasePtr db_;
};

}  // namespace quorvik
