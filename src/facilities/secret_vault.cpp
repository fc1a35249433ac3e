/*
 * Keeps named secrets in memory per handle and moves them to and from one encrypted file. Opening
 * derives a key from the password, reads and decrypts the file if there is one, and stores key and
 * records in a Session under a new number; the other commands find that Session by its number. A
 * save turns the records into JSON text, encrypts it, adds a checksum and replaces the file. Three
 * kinds of lock divide the work: one for the file, one for the table of handles, and one in each
 * Session for its records.
 */
#include "facilities/secret_vault.h"

#include "config/command_args.h"
#include "db/database.h"
#include "facilities/facilities.h"
#include "facilities/store.h"
#include "platform/paths.h"
#include "util/encoding.h"
#include "util/log.h"

#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvik {
namespace fs = std::filesystem;

namespace {

auto logger() { return get_logger("quorvik_desktop_lib::vault"); }

constexpr std::string_view MAGIC = "QVKVAULT";
constexpr std::uint16_t CIPHER_XCHACHA20_POLY1305 = 1;
constexpr std::size_t NONCE_BYTES = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t TAG_BYTES = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t CHECKSUM_BYTES = 32;
// 8 + 2 + 2 + 24 + 4 = 40 bytes. The fields therefore start at 0 (magic), 8 (version), 10
// (cipher), 12 (nonce) and 36 (sealed length), and open_vault reads them at these offsets.
constexpr std::size_t HEADER_BYTES = 8 + 2 + 2 + NONCE_BYTES + 4;
// VaultKey holds exactly 32 bytes and passes only a pointer to the cipher, so a different key size
// has to stop the build.
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == 32);

// sodium_memzero is not optimised away as a plain memset before a release could be. It clears the
// contents but keeps the length, so the string then holds zero bytes.
void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
}
void wipe(std::vector<unsigned char>& v) {
  if (!v.empty()) sodium_memzero(v.data(), v.size());
}

void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// Goes from the highest byte down, so the bytes 74 00 (hex) give 0x74. It checks no bounds: the
// caller must know that at + width lies within the input, and width may be at most 4.
std::uint32_t get_le(std::string_view bytes, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// No key is passed to the hash, so the sum can be checked before the password plays a part.
std::array<unsigned char, CHECKSUM_BYTES> checksum(std::string_view bytes) {
  std::array<unsigned char, CHECKSUM_BYTES> out{};
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                     nullptr, 0);
  return out;
}

Error damaged(std::string_view why) { return Error(fmt::format("The secret vault file is damaged: {}", why)); }

// libsodium before its first use; sodium_init may be called again and again.
bool sodium_ready() {
  // The local static runs the initialisation once, even with several threads arriving together;
  // later calls only read the result.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

VaultKey::VaultKey(std::string_view password) : bytes_(hash_vault_password(password)) {}
VaultKey::~VaultKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

VaultRecords::~VaultRecords() {
  for (auto& [name, value] : records_) wipe(value);
}

void VaultRecords::insert(const std::string& name, std::vector<unsigned char> value) {
  auto it = records_.find(name);
  if (it == records_.end()) {
    records_.emplace(name, std::move(value));
    return;
  }
  // The old bytes are cleared first, because the move assignment lets go of their buffer without
  // clearing it.
  wipe(it->second);
  it->second = std::move(value);
}

// The pointer refers into the map and is valid only until that record is replaced or removed, so
// callers use it while they hold the session's lock.
const std::vector<unsigned char>* VaultRecords::find(const std::string& name) const {
  auto it = records_.find(name);
  return it == records_.end() ? nullptr : &it->second;
}

void VaultRecords::remove(const std::string& name) {
  auto it = records_.find(name);
  if (it == records_.end()) return;
  wipe(it->second);
  records_.erase(it);
}

std::vector<std::string> VaultRecords::names() const {
  std::vector<std::string> out;
  for (const auto& [name, value] : records_) out.push_back(name);
  return out;
}

std::string VaultRecords::to_text() const {
  // Built by hand, not through a JSON value, so no copy of a secret is left unwiped.
  std::string text = "{\"records\":{";
  bool first = true;
  for (const auto& [name, value] : records_) {
    if (!first) text += ',';
    first = false;
    // The name goes through the JSON writer for its quotes and escapes. The value needs none,
    // since Base64 text has no character that JSON escapes. A record "a" with the bytes 1, 2, 3
    // gives {"records":{"a":"AQID"}}.
    text += json_dump(Json(name));
    text += ":\"";
    base64_append(text, value);
    text += '"';
  }
  text += "}}";
  return text;
}

Result<VaultRecords> VaultRecords::from_text(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return damaged("its records cannot be read");
  VaultRecords out;
  auto records = parsed->find("records");
  if (records == parsed->end() || !records->is_object()) return damaged("its records cannot be read");
  for (auto& [name, encoded] : records->items()) {
    if (!encoded.is_string()) return damaged("its records cannot be read");
    // A reference into the parsed document, so the wipe below clears the document's own copy of
    // the encoded secret and not a temporary.
    auto& text_ref = encoded.get_ref<std::string&>();
    auto bytes = base64_decode(text_ref);
    wipe(text_ref);
    if (!bytes) return damaged("its records cannot be read");
    // The record gets its own copy of the bytes, which is why the decoded buffer is wiped
    // afterwards.
    out.insert(name, std::vector<unsigned char>(bytes->begin(), bytes->end()));
    wipe(*bytes);
  }
  return out;
}

// Builds the file in one buffer, in file order: the header must be complete before encryption,
// which authenticates it, and the checksum comes last because it covers everything before it.
std::string seal_vault(const VaultRecords& records, const VaultKey& key) {
  sodium_ready();
  std::string plain = records.to_text();
  std::string file(MAGIC);
  put_u16(file, VAULT_FORMAT_VERSION);
  put_u16(file, CIPHER_XCHACHA20_POLY1305);
  std::array<unsigned char, NONCE_BYTES> nonce;
  randombytes_buf(nonce.data(), nonce.size());
  file.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  // The stored length includes the tag. A text of 100 bytes gives a sealed length of 116 and a
  // file of 40 + 116 + 32 = 188 bytes.
  put_u32(file, static_cast<std::uint32_t>(plain.size() + TAG_BYTES));
  std::size_t sealed_at = file.size();
  // The buffer grows before any pointer into it is taken, since growing may move it. The
  // ciphertext is written straight behind the header that the same call reads.
  file.resize(sealed_at + plain.size() + TAG_BYTES);
  unsigned long long sealed_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(file.data() + sealed_at), &sealed_len,
      reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
      reinterpret_cast<const unsigned char*>(file.data()), HEADER_BYTES, nullptr, nonce.data(), key.data());
  wipe(plain);
  auto sum = checksum(file);
  file.append(reinterpret_cast<const char*>(sum.data()), sum.size());
  return file;
}

// Checks from the outside in: magic, version, length, checksum, cipher, and only then the
// password. Each step relies on the ones before it, so the order decides which error the page
// sees.
Result<VaultRecords> open_vault(std::string_view bytes, const VaultKey& key) {
  sodium_ready();
  if (bytes.size() < MAGIC.size() + 2 || bytes.substr(0, MAGIC.size()) != MAGIC)
    return damaged("it is not a vault file");
  // The version is judged before the total length, because a newer format may be laid out
  // differently and should be reported as newer, not as damaged. The size check above already
  // covers these two bytes.
  std::uint16_t version = static_cast<std::uint16_t>(get_le(bytes, 8, 2));
  if (version > VAULT_FORMAT_VERSION)
    return Error(fmt::format("The secret vault file was written by a newer version of Quorvik Desktop (format {}; "
                             "this version reads format {})",
                             version, VAULT_FORMAT_VERSION));
  if (version == 0) return damaged("it has no format version");
  if (bytes.size() < HEADER_BYTES + TAG_BYTES + CHECKSUM_BYTES) return damaged("it is cut short");
  std::uint32_t sealed_len = get_le(bytes, HEADER_BYTES - 4, 4);
  // The size must match exactly, so trailing bytes are refused as well. The sum is made in size_t
  // so that a huge stored length cannot wrap in 32 bits, and the minimum keeps the subtraction of
  // TAG_BYTES below from going under zero.
  if (bytes.size() != HEADER_BYTES + std::size_t{sealed_len} + CHECKSUM_BYTES || sealed_len < TAG_BYTES)
    return damaged("its length does not match its header");
  auto body = bytes.substr(0, HEADER_BYTES + sealed_len);
  auto sum = checksum(body);
  if (sodium_memcmp(sum.data(), bytes.data() + body.size(), CHECKSUM_BYTES) != 0)
    return damaged("its checksum does not match");
  if (get_le(bytes, 10, 2) != CIPHER_XCHACHA20_POLY1305) return damaged("it names an unknown cipher");

  std::string plain(sealed_len - TAG_BYTES, '\0');
  unsigned long long plain_len = 0;
  const auto* base = reinterpret_cast<const unsigned char*>(bytes.data());
  // The same 40 header bytes are passed as additional data as when sealing, so decryption fails if
  // any of them differs. The nonce is read in place at offset 12.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plain_len, nullptr,
                                                 base + HEADER_BYTES, sealed_len, base, HEADER_BYTES, base + 12,
                                                 key.data()) != 0) {
    return Error("Wrong password for the secret vault");
  }
  auto records = VaultRecords::from_text(plain);
  wipe(plain);
  return records;
}

SecretVaultFacility::SecretVaultFacility(fs::path data_dir) : data_dir_(std::move(data_dir)) {}

Result<OrderedJson> SecretVaultFacility::open(const std::string& identifier, const Json& args,
                                              bool create_when_missing) {
  CommandArgs reader(identifier, args);
  auto password = reader.text("password");
  if (!password) return std::move(password).error();
  auto session = std::make_shared<Session>();
  // The key is derived before the file lock is taken, so other file work does not wait for it.
  session->key = std::make_unique<VaultKey>(*password);
  wipe(*password);
  {
    std::lock_guard files(file_mutex_);
    auto bytes = read_file_capped(file(), MAX_VAULT_FILE_BYTES);
    if (!bytes) {
      logger()->error("Reading the secret vault failed: {}", bytes.error().message);
      return Error("The secret vault file cannot be read", std::move(bytes).error());
    }
    // An empty optional means that there is no file, which is an error only for load; initialize
    // goes on with empty records.
    if (!*bytes) {
      if (!create_when_missing) return Error("No secret vault has been saved");
    } else {
      auto records = open_vault(**bytes, *session->key);
      wipe(**bytes);
      if (!records) return std::move(records).error();
      session->records = std::move(*records);
    }
  }
  std::lock_guard lock(mutex_);
  // A handle is given out only after the file has opened. Numbers count up from 1 and are not
  // reused, not even after destroy, so an old handle cannot come to mean a newer session.
  std::int64_t rid = next_rid_++;
  sessions_[rid] = std::move(session);
  return OrderedJson(rid);
}

Result<std::shared_ptr<SecretVaultFacility::Session>> SecretVaultFacility::session(const std::string& identifier,
                                                                                   const Json& args) {
  CommandArgs reader(identifier, args);
  auto rid = reader.opt_i64("rid");
  if (!rid) return std::move(rid).error();
  if (!*rid) return reader.missing("rid");
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(**rid);
  if (it == sessions_.end()) return Error("The secret vault is not open (unknown handle)");
  // The shared pointer keeps the session alive for the running call even if a destroy empties the
  // table meanwhile.
  return it->second;
}

Result<OrderedJson> SecretVaultFacility::call(std::string_view command, const Json& args) {
  const std::string identifier = FacilityRegistry::identifier(VAULT_FACILITY, command);
  if (command == "initialize" || command == "load") return open(identifier, args, command == "initialize");

  auto found = session(identifier, args);
  if (!found) return std::move(found).error();
  Session& s = **found;
  CommandArgs reader(identifier, args);

  if (command == "save") {
    std::string bytes;
    {
      // Sealing needs the records to hold still, writing does not. The session's lock ends with
      // this block, so record calls on the handle can go on during the file write.
      std::lock_guard lock(s.mutex);
      bytes = seal_vault(s.records, *s.key);
    }
    std::lock_guard files(file_mutex_);
    if (auto made = create_private_dir(data_dir_); !made) return Error("Failed to save the secret vault", made.error());
    if (auto written = write_file_atomic(file(), bytes); !written) {
      logger()->error("Saving the secret vault failed: {}", written.error().message);
      return Error("Failed to save the secret vault", std::move(written).error());
    }
    return OrderedJson(nullptr);
  }
  if (command == "destroy") {
    // The only place that holds the file lock and the table lock together. Code that needs both
    // must take them in this order, or two calls could wait for each other.
    std::lock_guard files(file_mutex_);
    // A vault that was never saved has no file, so ENOENT counts as success and the handles are
    // still closed. Any other failure leaves them open.
    if (::unlink(file().c_str()) != 0 && errno != ENOENT) {
      return Error("Failed to destroy the secret vault", Error(std::strerror(errno)));
    }
    std::lock_guard lock(mutex_);
    sessions_.clear();
    return OrderedJson(nullptr);
  }
  if (command == "list_records") {
    std::lock_guard lock(s.mutex);
    OrderedJson names = OrderedJson::array();
    for (auto& name : s.records.names()) names.push_back(std::move(name));
    return names;
  }

  // The remaining commands work on a single record, so the name is read once for all of them.
  auto name = reader.text("key");
  if (!name) return std::move(name).error();
  if (command == "insert_record") {
    auto value = reader.byte_list("value");
    if (!value) return std::move(value).error();
    std::lock_guard lock(s.mutex);
    s.records.insert(*name, std::move(*value));
    return OrderedJson(nullptr);
  }
  if (command == "get_store_record") {
    std::lock_guard lock(s.mutex);
    const auto* value = s.records.find(*name);
    if (!value) return OrderedJson(nullptr);
    // The bytes become a JSON array of numbers, such as [1,2,3], the same shape insert_record
    // takes; an empty record is [] and a missing one null.
    return OrderedJson(*value);
  }
  if (command == "remove_record") {
    std::lock_guard lock(s.mutex);
    s.records.remove(*name);
    return OrderedJson(nullptr);
  }
  return Error(fmt::format("Command {} not available in this program", identifier));
}

void register_secret_vault_facility(FacilityRegistry& registry, std::shared_ptr<SecretVaultFacility> facility,
                                    asio::thread_pool& pool) {
  // Every command shares this one facility, as a handle given out by load must be known to save
  // and the rest. The captured pointer keeps it alive as long as the registry holds the calls.
  BlockingFacilityCall call = [facility](std::string_view command, const Json& args) {
    return facility->call(command, args);
  };
  for (std::string_view command : VAULT_COMMANDS) add_blocking_facility(registry, VAULT_FACILITY, {command}, call, pool);
}

}  // namespace quorvik
