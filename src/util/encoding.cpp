/*
 * Turns bytes into text forms and back, hashes them and draws random identifiers. The free
 * functions keep no state between calls; a Sha256 object carries one OpenSSL context from its
 * constructor through the updates to finish. The one-shot digest runs such an object once, and
 * digests and UUIDs both become text through hex_lower. Base64 or code page 932 input that cannot
 * be read gives nullopt, while a failing digest setup or random source throws.
 */
#include "util/encoding.h"

#include <iconv.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <stdexcept>

namespace quorvik {

std::string hex_lower(std::span<const unsigned char> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  return out;
}

std::string percent_escape(std::string_view text, std::string_view keep) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // The range test is needed because isalnum follows the C locale, which may count bytes from
    // 0x80 up as letters. The bytes C3 A9 become %C3%A9.
    if ((std::isalnum(c) && c < 0x80) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    }
  }
  return out;
}

std::string base64_encode(std::span<const unsigned char> in) {
  std::string out;
  // Each started group of 3 bytes takes 4 characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  base64_append(out, in);
  return out;
}

void base64_append(std::string& out, std::span<const unsigned char> in) {
  static constexpr char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += {tbl[v >> 18], tbl[(v >> 12) & 63], tbl[(v >> 6) & 63], tbl[v & 63]};
  }
  // One byte left over fills two characters, two fill three, and '=' completes the group. A piece
  // that ends here closes the encoding, so nothing may be appended after it.
  if (i + 1 == in.size()) {
    uint32_t v = in[i] << 16;
    out += {tbl[v >> 18], tbl[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    out += {tbl[v >> 18], tbl[(v >> 12) & 63], tbl[(v >> 6) & 63], '='};
  }
}

std::optional<std::string> base64_decode(std::string_view text) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int pad = 0;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      // '=' is padding only in the last two places of the last group; elsewhere val refuses it. It
      // still shifts v by 6, so the byte positions below hold for a padded group too.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      int d = val(c);
      // A digit after padding is refused as well, as in "QQ=A".
      if (d < 0 || pad) return std::nullopt;
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    // "QQ==" makes v = 0x410000 with pad 2, so only the byte 0x41 is written; one '=' leaves two
    // bytes.
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xff));
  }
  return out;
}

// Code page 437 for the bytes 0x80..0xFF (the lower half is ASCII).
namespace {

constexpr std::array<char16_t, 128> CP437_HIGH = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8,
    0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2,
    0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1,
    0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD,
    0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562,
    0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534,
    0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560,
    0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393,
    0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6,
    0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0,
    0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

}  // namespace

std::string cp437_to_utf8(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (unsigned char c : raw) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    const char16_t u = CP437_HIGH[c - 0x80];
    // Below 0x800 two bytes of UTF-8 are enough: 0x00C7 becomes C3 87. The rest take three, and
    // both branches share the final byte written after them.
    if (u < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    }
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
  return out;
}

std::optional<std::string> cp932_to_utf8(std::string_view raw) {
  iconv_t cd = ::iconv_open("UTF-8", "CP932");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // One or two bytes of code page 932 are at most three of UTF-8.
  std::string out(raw.size() * 3, '\0');
  char* in = const_cast<char*>(raw.data());
  size_t in_left = raw.size();
  char* to = out.data();
  size_t to_left = out.size();
  // iconv answers -1 for invalid bytes and for a double-byte character cut off at the end. The
  // descriptor is closed before the outcome is looked at, so both outcomes release it.
  const bool ok = ::iconv(cd, &in, &in_left, &to, &to_left) != static_cast<size_t>(-1) && in_left == 0;
  ::iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(out.size() - to_left);
  return out;
}

bool cp932_has_backslash_trail(std::string_view raw) {
  for (size_t i = 0; i + 1 < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    // Lead bytes of double-byte characters. 83 5C answers true; in 83 83 5C the second 83 is a
    // trail byte, so the 5C stands alone and the answer is false.
    if ((c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC)) {
      if (raw[i + 1] == '\\') return true;
      ++i;  // the second byte of the character is never the first of another
    }
  }
  return false;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 unavailable");
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(std::span<const unsigned char> bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}
void Sha256::update(std::string_view text) { update(as_bytes(text)); }
// Ends the hash: the context takes no further update or finish, so each message needs a new
// object.
Sha256Digest Sha256::finish() {
  Sha256Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &len);
  return d;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}
std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }

std::string uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("random source failed");
  // The high half of byte 6 becomes 4, the version, and the top two bits of byte 8 become 10, the
  // variant; the other 122 bits stay random.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string h = hex_lower(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace quorvik
