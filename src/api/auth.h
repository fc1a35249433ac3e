#pragma once
// The credential store: each profile's API key lives in the table credential_store of the
// encrypted database, under the reference that profiles.vault_key_ref holds. Keys never
// appear in a log line or an error text.

#include "db/database.h"
#include "platform/runtime.h"
#include "util/result.h"

#include <filesystem>
#include <memory>
#include <string>

namespace quorvik {

class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  // "Bearer " followed by the stored key. Errors "No credentials found for ref: {}" and
  // "Database error reading credentials: {}".
  virtual Task<Result<std::string>> get_auth_header(std::string vault_key_ref) = 0;
  // Inserts, or replaces the key of an existing reference. Error "Failed to store credentials: {}".
  virtual Task<Result<void>> store_credentials(std::string vault_key_ref, std::string api_key) = 0;
  // Succeeds when no row had the reference too. Error "Failed to remove credentials: {}".
  virtual Task<Result<void>> delete_credentials(std::string vault_key_ref) = 0;
  // False on any failure.
  virtual Task<bool> has_credentials(std::string vault_key_ref) = 0;
};

using AuthProviderPtr = std::shared_ptr<AuthProvider>;

// Every operation is one statement under the database lock; nothing is cached.
class SecureDbAuthProvider final : public AuthProvider {
 public:
  explicit SecureDbAuthProvider(DatabasePtr db) : db_(std::move(db)) {}

  Task<Result<std::string>> get_auth_header(std::string vault_key_ref) override;
  Task<Result<void>> store_credentials(std::string vault_key_ref, std::string api_key) override;
  Task<Result<void>> delete_credentials(std::string vault_key_ref) override;
  Task<bool> has_credentials(std::string vault_key_ref) override;

 private:
  DatabasePtr db_;
};

inline constexpr const char* LEGACY_CREDENTIALS_FILE = "credentials.json";

// Moves the keys of the plain-text "credentials.json" in `app_data_dir` (a JSON object of
// reference → key) into the credential store. The file is deleted only when every pair
// was stored; otherwise it stays for the next start, where the import is retried (a
// reference that already has a key keeps it). An unreadable or malformed file stays
// untouched. Never fails; it logs what it did.
Task<void> migrate_legacy_credentials(DatabasePtr db, std::filesystem::path app_data_dir);

}  // namespace quorvik
