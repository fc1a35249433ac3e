#pragma once
// Byte encodings and digests: lower-case hex, standard Base64, percent-encoding, the legacy
// code pages of archive names, SHA-256, UUID v4.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvik {

std::string hex_lower(std::span<const unsigned char> bytes);
std::string base64_encode(std::span<const unsigned char> bytes);
// Appends the Base64 of `bytes`; pieces whose sizes are multiples of 3 append up to the
// encoding of the whole.
void base64_append(std::string& out, std::span<const unsigned char> bytes);
std::optional<std::string> base64_decode(std::string_view text);

// Percent-encoding: ASCII letters and digits and the bytes in `keep` stay; every other
// byte (each byte of a UTF-8 sequence too) becomes %XX in upper-case hex.
std::string percent_escape(std::string_view text, std::string_view keep);

// Text in a legacy code page, as UTF-8. Code page 437 gives every byte a character; code
// page 932 (Shift_JIS as Windows writes it) answers nullopt for bytes that are not text in it.
std::string cp437_to_utf8(std::string_view raw);
std::optional<std::string> cp932_to_utf8(std::string_view raw);
// True when `raw`, read as code page 932, holds a double-byte character whose second byte
// is 0x5C: the byte that every single-byte reading takes for a backslash.
bool cp932_has_backslash_trail(std::string_view raw);

using Sha256Digest = std::array<unsigned char, 32>;

// Streaming SHA-256 (OpenSSL EVP).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const unsigned char> bytes);
  void update(std::string_view text);
  Sha256Digest finish();

 private:
  void* ctx_;
};

Sha256Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// Random UUID version 4, lower-case, hyphenated.
std::string uuid_v4();

inline std::span<const unsigned char> as_bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

}  // namespace quorvik
