#pragma once
// The secret vault: named records of bytes, sealed in one file of the private data
// folder under a key made from the page's password (hash_vault_password). The program
// keeps nothing of its own in it.
//
// The file, little-endian:
//   magic "QVKVAULT" (8) · format version u16 (1) · cipher u16 (1 = XChaCha20-Poly1305)
//   · nonce (24) · sealed length u32 · sealed records · BLAKE2b-256 of all bytes before
// The header up to the sealed records is the cipher's additional data. The checksum,
// which needs no key, tells a damaged file from a wrong password: an intact file that
// does not open was sealed under another password. The records are a JSON object of
// name to Base64 bytes. A later format gets a new version number and this reader keeps
// reading version 1.

#include "platform/runtime.h"
#include "util/json.h"
#include "util/result.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvik {

class FacilityRegistry;

inline constexpr std::string_view VAULT_FACILITY = "vault";
inline constexpr const char* VAULT_FILE = "secret-vault.bin";
inline constexpr std::uint16_t VAULT_FORMAT_VERSION = 1;
// Secrets are small: a larger file is refused, never read into memory.
inline constexpr std::size_t MAX_VAULT_FILE_BYTES = 4 << 20;

// The vault commands the start page is granted.
inline constexpr std::string_view VAULT_COMMANDS[] = {"initialize",    "load",           "save",
                                                      "destroy",       "insert_record",  "get_store_record",
                                                      "remove_record", "list_records"};

// A key for the vault, wiped when it goes.
class VaultKey {
 public:
  explicit VaultKey(std::string_view password);
  ~VaultKey();
  VaultKey(const VaultKey&) = delete;
  VaultKey& operator=(const VaultKey&) = delete;
  const unsigned char* data() const { return bytes_.data(); }

 private:
  std::array<unsigned char, 32> bytes_;
};

// Record values are wiped when they are replaced, removed or dropped.
class VaultRecords {
 public:
  VaultRecords() = default;
  ~VaultRecords();
  VaultRecords(VaultRecords&&) = default;
  VaultRecords& operator=(VaultRecords&&) = default;

  void insert(const std::string& name, std::vector<unsigned char> value);
  const std::vector<unsigned char>* find(const std::string& name) const;
  void remove(const std::string& name);
  std::vector<std::string> names() const;  // in byte order

  std::string to_text() const;
  static Result<VaultRecords> from_text(std::string_view text);

 private:
  std::map<std::string, std::vector<unsigned char>> records_;
};

// The file's bytes for `records` under `key`, with a fresh random nonce.
std::string seal_vault(const VaultRecords& records, const VaultKey& key);
// The records of a vault file. Errors: a damaged file (not a vault file, cut short, a
// checksum that does not match, records that cannot be read), a newer format, or the
// wrong password.
Result<VaultRecords> open_vault(std::string_view file_bytes, const VaultKey& key);

// The commands, each with one JSON object of arguments:
//   initialize {password}   the vault file opened with the password, or a new empty vault
//                           when there is none yet (nothing is written before save): rid
//   load {password}         the existing vault file opened with the password: rid
//   save {rid}              the handle's records sealed and written over the file
//   destroy {rid}           the file removed; every handle is closed
//   insert_record {rid, key, value: [bytes]}, get_store_record {rid, key} (bytes or
//   null), remove_record {rid, key}, list_records {rid} (names)
// Changes live in the handle until save. Blocking (files): call on the blocking pool.
class SecretVaultFacility {
 public:
  explicit SecretVaultFacility(std::filesystem::path data_dir);
  Result<OrderedJson> call(std::string_view command, const Json& args);

  std::filesystem::path file() const { return data_dir_ / VAULT_FILE; }

 private:
  struct Session {
    std::unique_ptr<VaultKey> key;
    VaultRecords records;
    std::mutex mutex;
  };
  Result<OrderedJson> open(const std::string& identifier, const Json& args, bool create_when_missing);
  Result<std::shared_ptr<Session>> session(const std::string& identifier, const Json& args);

  std::filesystem::path data_dir_;
  std::mutex file_mutex_;  // reads, writes and the removal of the file, one at a time
  std::mutex mutex_;       // the handles
  std::map<std::int64_t, std::shared_ptr<Session>> sessions_;
  std::int64_t next_rid_ = 1;
};

// Serves "plugin:vault|…" for every command of VAULT_COMMANDS, each call on the blocking
// pool.
void register_secret_vault_facility(FacilityRegistry& registry, std::shared_ptr<SecretVaultFacility> facility,
                                    asio::thread_pool& pool);

}  // namespace quorvik
