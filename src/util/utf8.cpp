/*
 * Checks, repairs, decodes and encodes UTF-8, and builds case mapping and trimming on top.
 * Utf8Validator is a byte-by-byte state machine that the other checks share. The functions that
 * hand text to GLib pass it through lossy_utf8 first, because GLib's character functions expect
 * valid input.
 */
#include "util/utf8.h"

#include <glib.h>

#include <cstdint>
#include <cstring>

namespace quorvik {

// The state lives in members, so a character may be split between chunks. Once a byte is refused,
// later calls keep answering false.
bool Utf8Validator::feed(std::string_view chunk) {
  const char* p = chunk.data();
  const char* const end = p + chunk.size();
  while (p != end) {
    if (!valid_) return false;
    // Outside a sequence, ASCII goes eight bytes at a time: most text is all ASCII.
    if (need_ == 0) {
      constexpr uint64_t HIGH_BITS = 0x8080808080808080u;
      while (end - p >= 8) {
        uint64_t word;
        // memcpy reads the word without requiring alignment. A set high bit in one of the eight
        // bytes sends them to the byte loop below.
        std::memcpy(&word, p, sizeof word);
        if ((word & HIGH_BITS) != 0) break;
        p += sizeof word;
      }
      if (p == end) break;
    }
    const unsigned char c = static_cast<unsigned char>(*p++);
    if (need_ > 0) {
      if (c < lo_ || c > hi_) return valid_ = false;
      // The narrowed bounds apply just to the byte after the lead; later ones use the full
      // continuation range.
      lo_ = 0x80;
      hi_ = 0xBF;
      --need_;
      continue;
    }
    if (c < 0x80) continue;
    // The special leads narrow the second byte: E0 and F0 to exclude overlong forms, ED to exclude
    // surrogates, F4 to stay within U+10FFFF. C0, C1, F5 and above, and stray continuation bytes
    // are refused.
    if (c >= 0xC2 && c <= 0xDF) need_ = 1;
    else if (c == 0xE0) { need_ = 2; lo_ = 0xA0; }
    else if (c == 0xED) { need_ = 2; hi_ = 0x9F; }
    else if (c >= 0xE1 && c <= 0xEF) need_ = 2;
    else if (c == 0xF0) { need_ = 3; lo_ = 0x90; }
    else if (c == 0xF4) { need_ = 3; hi_ = 0x8F; }
    else if (c >= 0xF1 && c <= 0xF3) need_ = 3;
    else return valid_ = false;
  }
  return valid_;
}

bool is_valid_utf8(std::string_view bytes) {
  Utf8Validator v;
  v.feed(bytes);
  return v.finish();
}

std::string lossy_utf8(std::string_view in) {
  std::string out;
  append_lossy_utf8(out, in);
  return out;
}

void append_lossy_utf8(std::string& out, std::string_view in) {
  if (is_valid_utf8(in)) {
    out.append(in);
    return;
  }
  // This may move the buffer, so `in` must not point into `out`.
  out.reserve(out.size() + in.size() + 8);
  size_t i = 0;
  while (i < in.size()) {
    // Take the longest valid prefix sequence at i; replace a maximal invalid part by one U+FFFD.
    size_t len = 1;
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    Utf8Validator v;
    size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    size_t good = 0;
    // Feeds one byte at a time to learn how many fit. For E2 82 41, two bytes pass and 41 fails,
    // so E2 82 becomes one U+FFFD and 'A' is read on the next pass.
    for (len = 1; len <= want && i + len <= in.size(); ++len) {
      if (!v.feed(in.substr(i + len - 1, 1))) break;
      good = len;
    }
    if (good == want && v.finish()) {
      out.append(in.substr(i, want));
      i += want;
    } else {
      out += "\xEF\xBF\xBD";
      // Steps by at least one byte, so the loop ends even when the lead itself is refused.
      i += good == 0 ? 1 : good;
    }
  }
}

namespace {

// GLib's case mappers stop at a NUL byte: map each piece between NULs and keep the NULs.
template <class Map>
std::string map_case(std::string_view text, Map map) {
  const std::string valid = lossy_utf8(text);
  std::string out;
  out.reserve(valid.size());
  size_t start = 0;
  for (;;) {
    const size_t nul = valid.find('\0', start);
    const size_t end = nul == std::string::npos ? valid.size() : nul;
    if (end > start) {
      // GLib returns a new NUL-terminated string that must be freed; its length can differ from
      // the input's, as when "ß" becomes "SS".
      gchar* mapped = map(valid.data() + start, static_cast<gssize>(end - start));
      out += mapped;
      g_free(mapped);
    }
    if (nul == std::string::npos) break;
    out.push_back('\0');
    start = nul + 1;
  }
  return out;
}

}  // namespace

// `i` must be inside `s`. Bad input gives U+FFFD with len 1, while a U+FFFD really present in the
// text has len 3.
char32_t decode_utf8_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c < 0x80) return c;
  const std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size() || !is_valid_utf8(s.substr(i, n))) return 0xFFFD;
  len = n;
  char32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// The code point is encoded as given, so the caller must rule out surrogates and values above
// U+10FFFF beforehand, as the JSON string reader does.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string utf8_lower(std::string_view text) { return map_case(text, g_utf8_strdown); }

std::string utf8_upper(std::string_view text) { return map_case(text, g_utf8_strup); }

std::string utf8_trim(std::string_view text) {
  std::string valid = lossy_utf8(text);
  const char* begin = valid.data();
  const char* end = valid.data() + valid.size();
  while (begin < end && is_unicode_white_space(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  // Steps back by whole characters and stops at `begin`, so text made of white space alone gives
  // an empty string.
  while (end > begin) {
    const char* prev = g_utf8_prev_char(end);
    if (!is_unicode_white_space(g_utf8_get_char(prev))) break;
    end = prev;
  }
  return std::string(begin, end);
}

}  // namespace quorvik
