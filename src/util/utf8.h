#pragma once
// UTF-8 helpers. Linux file names and file contents are bytes; where text is needed
// they are converted lossily (each invalid sequence becomes U+FFFD).

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvik {

bool is_valid_utf8(std::string_view bytes);
std::string lossy_utf8(std::string_view bytes);
// The same, appended to `out`.
void append_lossy_utf8(std::string& out, std::string_view bytes);

// Incremental validator for streamed input: feed chunks, then ask finish().
class Utf8Validator {
 public:
  // False as soon as the bytes seen so far cannot be valid UTF-8.
  bool feed(std::string_view chunk);
  // True when everything fed is valid and no sequence is left open.
  bool finish() const { return valid_ && need_ == 0; }

 private:
  bool valid_ = true;
  int need_ = 0;          // continuation bytes still expected
  unsigned char lo_ = 0x80, hi_ = 0xBF;  // allowed range of the next continuation byte
};

// The code point that starts at s[i] (i < s.size()) and its length in `len`; a byte that
// starts no valid sequence reads as U+FFFD of length 1.
char32_t decode_utf8_at(std::string_view s, std::size_t i, std::size_t& len);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// Unicode White_Space (U+000B and U+0085 included).
bool is_unicode_white_space(char32_t c);

// Unicode-aware case mapping (GLib) of the whole text, NUL bytes included, and trimming
// of Unicode white space.
std::string utf8_lower(std::string_view text);
std::string utf8_upper(std::string_view text);
std::string utf8_trim(std::string_view text);

}  // namespace quorvik
