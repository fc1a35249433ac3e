/*
 * Reads settings rows into one JSON object and writes single settings back, each operation under
 * one hold of the database lock. A read puts the global rows in first and the profile's rows over
 * them, so the order of the two queries decides which value wins. A write stores its text as
 * given; JSON is parsed only on the way out.
 */
#include "db/settings_repository.h"

#include "db/statements.h"

#include <utility>

namespace quorvik {
namespace {

// A column that is not valid UTF-8 text fails the read here, and collect_rows then leaves that row
// out of the settings.
Result<SettingRow> setting_row(const Statement& st) {
  TRY_INTO(key, st.text(0));
  TRY_INTO(value, st.text(1));
  return SettingRow{std::move(key), std::move(value)};
}

}  // namespace

Result<SettingRow> read_global_setting_row(const Statement& st) { return setting_row(st); }
Result<SettingRow> read_profile_setting_row(const Statement& st) { return setting_row(st); }

// ---------------------------------------------------------------------------------------
// SettingsRepository

Task<Result<Json>> SettingsRepository::read_settings(std::optional<std::string> profile_id) const {
  Json map = Json::object();
  auto put = [&map](const SettingRow& row) {
    // A value that is not JSON, or nests too deep to convert, is shown as its text.
    auto value = parse_json(row.setting_value);
    map[row.setting_key] = value ? std::move(*value) : Json(row.setting_value);
  };
  // Declared before the lock, so the handle is destroyed after it and the database outlives the
  // hold.
  auto db = db_;
  auto lock = co_await db->lock();
  {
    auto st = lock->prepare("SELECT setting_key, setting_value FROM settings WHERE profile_id IS NULL");
    if (!st) co_return std::move(st).error();
    for (const auto& row : collect_rows<SettingRow>(*st, read_global_setting_row)) put(row);
  }
  // With a global "theme" of "dark" and a profile "theme" of "light", this second pass overwrites
  // the key and the answer holds "light".
  if (profile_id) {
    auto st = lock->prepare("SELECT setting_key, setting_value FROM settings WHERE profile_id = ?1");
    if (!st) co_return std::move(st).error();
    st->bind(1, *profile_id);
    for (const auto& row : collect_rows<SettingRow>(*st, read_profile_setting_row)) put(row);
  }
  co_return map;
}

Task<Result<void>> SettingsRepository::write_setting(std::optional<std::string> profile_id, std::string key,
                                                     std::string value_json, std::string now) const {
  auto db = db_;
  auto lock = co_await db->lock();
  if (profile_id) {
    // On a conflict the existing row keeps its id and created_at; only the value and updated_at
    // change.
    auto r = execute(*lock,
                     "INSERT INTO settings (id, profile_id, setting_key, setting_value, created_at, updated_at) VALUES "
                     "(lower(hex(randomblob(16))), ?1, ?2, ?3, ?4, ?4) ON CONFLICT(profile_id, setting_key) DO UPDATE "
                     "SET setting_value = ?3, updated_at = ?4",
                     *profile_id, key, value_json, now);
    if (!r) co_return std::move(r).error();
    co_return ok_result();
  }
  // A global row has profile_id NULL, which no upsert conflict target matches.
  auto updated = execute(*lock,
                         "UPDATE settings SET setting_value = ?1, updated_at = ?2 WHERE profile_id IS NULL AND "
                         "setting_key = ?3",
                         value_json, now, key);
  if (!updated) co_return std::move(updated).error();
  // Zero updated rows means the key has no global row yet, so one is inserted. Both statements run
  // under the same hold of the lock, which keeps another writer that takes it from inserting the
  // key in between.
  if (*updated > 0) co_return ok_result();
  auto inserted = execute(*lock,
                          "INSERT INTO settings (id, profile_id, setting_key, setting_value, created_at, updated_at) "
                          "VALUES (lower(hex(randomblob(16))), NULL, ?1, ?2, ?3, ?3)",
                          key, value_json, now);
  if (!inserted) co_return std::move(inserted).error();
  co_return ok_result();
}
}  // namespace quorvik
