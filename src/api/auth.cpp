/*
 * Reads, writes and deletes API keys in the credential_store table, and imports keys from an older
 * JSON file into it. Each provider method is a coroutine that waits for the database lock,
 * prepares one statement, binds the reference and turns a failure into an error text, or into
 * false for the existence check. The import parses the whole file before it takes the lock, then
 * inserts pair by pair and deletes the file only if the count of stored pairs matches.
 */
#include "api/auth.h"

#include "util/json.h"
#include "util/log.h"
#include "util/utf8.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>
#include <vector>

namespace quorvik {
namespace {

// The logger is created on the first call and then shared, so nothing is set up during static
// initialisation.
const std::shared_ptr<spdlog::logger>& auth_log() {
  static auto log = get_logger("quorvik_desktop_lib::auth");
  return log;
}

const std::shared_ptr<spdlog::logger>& db_log() {
  static auto log = get_logger("quorvik_desktop_lib::db");
  return log;
}

// Reads the file whole; nullopt when it cannot be read or is not UTF-8 text.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The pairs of a JSON object whose every value is a string; nullopt for anything else.
// A name given twice keeps its later value.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_pairs(const std::string& text) {
  // One value that is not a string rejects the whole object, so {"a":"k","b":1} imports nothing,
  // not even "a".
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Json& j = *parsed;
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(j.size());
  for (auto& [name, value] : j.items()) {
    if (!value.is_string()) return std::nullopt;
    pairs.emplace_back(name, value.get<std::string>());
  }
  return pairs;
}

}  // namespace

Task<Result<std::string>> SecureDbAuthProvider::get_auth_header(std::string vault_key_ref) {
  // Copied before the first suspension: nothing after it reads a member, so the rest of the body
  // depends on this copy alone.
  auto db = db_;
  auto lock = co_await db->lock_to_read();
  // Declared after the lock and so destroyed before it: the statement is gone by the time the lock
  // is released. Keep this order.
  auto st = lock->prepare("SELECT api_key FROM credential_store WHERE vault_key_ref = ?1");
  if (!st) co_return Error(fmt::format("Database error reading credentials: {}", st.error()));
  st->bind(1, vault_key_ref);
  auto row = st->step();
  if (!row) co_return Error(fmt::format("Database error reading credentials: {}", row.error()));
  // A step has three outcomes: an error, handled above; success holding false, meaning no row
  // matched; and success holding true, with the key in column 0.
  if (!*row) co_return Error(fmt::format("No credentials found for ref: {}", vault_key_ref));
  auto key = st->text(0);
  if (!key) co_return Error(fmt::format("Database error reading credentials: {}", key.error()));
  co_return "Bearer " + *key;
}

Task<Result<void>> SecureDbAuthProvider::store_credentials(std::string vault_key_ref, std::string api_key) {
  auto db = db_;
  {
    // The inner block ends the statement and then the lock before the log line is written.
    auto lock = co_await db->lock();
    auto st = lock->prepare(
        "INSERT INTO credential_store (vault_key_ref, api_key) VALUES (?1, ?2) "
        "ON CONFLICT(vault_key_ref) DO UPDATE SET api_key = ?2, "
        "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')");
    if (!st) co_return Error(fmt::format("Failed to store credentials: {}", st.error()));
    st->bind(1, vault_key_ref).bind(2, api_key);
    if (auto r = st->execute(); !r) co_return Error(fmt::format("Failed to store credentials: {}", r.error()));
  }
  auth_log()->info("SecureDbAuthProvider: credentials stored for ref: {}", vault_key_ref);
  co_return ok_result();
}

Task<Result<void>> SecureDbAuthProvider::delete_credentials(std::string vault_key_ref) {
  auto db = db_;
  {
    auto lock = co_await db->lock();
    auto st = lock->prepare("DELETE FROM credential_store WHERE vault_key_ref = ?1");
    if (!st) co_return Error(fmt::format("Failed to remove credentials: {}", st.error()));
    st->bind(1, vault_key_ref);
    if (auto r = st->execute(); !r) co_return Error(fmt::format("Failed to remove credentials: {}", r.error()));
  }
  auth_log()->debug("SecureDbAuthProvider: credentials removed for ref: {}", vault_key_ref);
  co_return ok_result();
}

Task<bool> SecureDbAuthProvider::has_credentials(std::string vault_key_ref) {
  auto db = db_;
  auto lock = co_await db->lock();
  // COUNT(*) yields a row even when nothing matches, so an unknown reference arrives as 0 and not
  // as a missing row.
  auto st = lock->prepare("SELECT COUNT(*) FROM credential_store WHERE vault_key_ref = ?1");
  if (!st) co_return false;
  st->bind(1, vault_key_ref);
  auto row = st->step();
  if (!row || !*row) co_return false;
  auto n = st->int64(0);
  co_return n && *n > 0;
}

Task<void> migrate_legacy_credentials(DatabasePtr db, std::filesystem::path app_data_dir) {
  const auto path = app_data_dir / LEGACY_CREDENTIALS_FILE;
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(path, ec)) co_return;

  auto text = read_text_file(path);
  if (!text) co_return;
  auto pairs = parse_pairs(*text);
  if (!pairs) co_return;

  // An empty object holds no key that could be lost, so the file goes without taking the lock.
  if (pairs->empty()) {
    std::filesystem::remove(path, ec);
    co_return;
  }

  uint32_t stored = 0;
  {
    auto lock = co_await db->lock();
    for (const auto& [ref, key] : *pairs) {
      // A reference already in the table is skipped without an error, so it counts as stored and
      // does not hold the file back on a retry.
      auto st = lock->prepare("INSERT OR IGNORE INTO credential_store (vault_key_ref, api_key) VALUES (?1, ?2)");
      // A failed pair does not stop the others; it only leaves the count short, which keeps the
      // file.
      if (!st) continue;
      st->bind(1, ref).bind(2, key);
      if (st->execute()) ++stored;
    }
  }

  if (stored > 0) db_log()->info("Migrated {} credential(s) from credentials.json to encrypted DB", stored);

  // Those keys exist nowhere else: keep the file until every one of them is in the store.
  if (stored < pairs->size()) {
    // With three pairs and one failed insert, 2 < 3 reports 1 of 3 and leaves the file in place.
    db_log()->warn("Kept legacy credentials.json: {} of {} credential(s) could not be stored; retrying at next start",
                   pairs->size() - stored, pairs->size());
    co_return;
  }

  // remove gives false with no error code when the file is already gone, hence the separate text
  // below.
  if (std::filesystem::remove(path, ec) && !ec) {
    db_log()->info("Removed legacy plaintext credentials.json");
  } else {
    db_log()->warn("Failed to remove legacy credentials.json: {}", ec ? ec.message() : "file vanished");
  }
}

}  // namespace quorvik
