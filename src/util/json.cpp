#include "util/json.h"

#include "util/utf8.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

namespace quorvik {
namespace {

// Whether arrays and objects nest at most `limit` deep, brackets inside strings not
// counted. One pass, no tree: a text that is not JSON at all is left to the parser.
bool nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// The bytes json_dump writes for one byte of valid UTF-8 text beyond the byte itself: 1
// for the two-character escapes, 5 for the other control characters (\u00XX), 0 for
// every byte that stands for itself.
constexpr std::array<unsigned char, 256> ESCAPE_EXTRA = [] {
  std::array<unsigned char, 256> extra{};
  for (int c = 0; c < 0x20; ++c) extra[c] = 5;
  for (unsigned char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) extra[c] = 1;
  return extra;
}();

// Writes the escape of `c` so that it ends at `end`; gives where it begins.
char* write_escape_before(char* end, unsigned char c) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  char short_form = 0;
  switch (c) {
    case '"': short_form = '"'; break;
    case '\\': short_form = '\\'; break;
    case '\b': short_form = 'b'; break;
    case '\f': short_form = 'f'; break;
    case '\n': short_form = 'n'; break;
    case '\r': short_form = 'r'; break;
    case '\t': short_form = 't'; break;
    default: break;
  }
  if (short_form) {
    end -= 2;
    end[0] = '\\', end[1] = short_form;
    return end;
  }
  end -= 6;
  end[0] = '\\', end[1] = 'u', end[2] = '0', end[3] = '0', end[4] = DIGITS[c >> 4], end[5] = DIGITS[c & 15];
  return end;
}

}  // namespace

Result<void> refuse_text_after_nul(std::string_view text) {
  const size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return ok_result();
  return Error(fmt::format("parse error at byte {}: syntax error while parsing value - unexpected NUL byte; "
                           "expected end of input",
                           nul + 1));
}

std::string wrap_json_string(std::string text, std::string_view before, std::string_view after) {
  if (!is_valid_utf8(text)) return std::string(before) + json_dump(Json(std::move(text))) + std::string(after);
  size_t extra = 0;
  for (unsigned char c : text) extra += ESCAPE_EXTRA[c];
  const size_t length = text.size();
  text.resize(before.size() + 1 + length + extra + 1 + after.size());
  // Back to front: every byte moves to a place at or after its own, so nothing is
  // overwritten before it is read; the bytes between two escapes move as one block.
  char* const base = text.data();
  char* out = base + text.size() - after.size();
  after.copy(out, after.size());
  *--out = '"';
  for (size_t i = length; i > 0;) {
    size_t run = i;
    while (run > 0 && ESCAPE_EXTRA[static_cast<unsigned char>(base[run - 1])] == 0) --run;
    out -= i - run;
    std::memmove(out, base + run, i - run);
    if (run == 0) break;
    out = write_escape_before(out, static_cast<unsigned char>(base[run - 1]));
    i = run - 1;
  }
  *--out = '"';
  before.copy(base, before.size());
  return text;
}

void append_json_string(std::string& out, std::string_view bytes) {
  std::string replaced;
  if (!is_valid_utf8(bytes)) {
    replaced = lossy_utf8(bytes);
    bytes = replaced;
  }
  out += '"';
  // The bytes between two escapes go in as one block.
  for (size_t from = 0;;) {
    size_t at = from;
    while (at < bytes.size() && ESCAPE_EXTRA[static_cast<unsigned char>(bytes[at])] == 0) ++at;
    out.append(bytes.substr(from, at - from));
    if (at == bytes.size()) break;
    char escape[6];
    char* const end = escape + sizeof escape;
    const char* begin = write_escape_before(end, static_cast<unsigned char>(bytes[at]));
    out.append(begin, static_cast<size_t>(end - begin));
    from = at + 1;
  }
  out += '"';
}

Result<Json> parse_json(std::string_view text) {
  if (!nesting_within(text, JSON_MAX_DEPTH))
    return Error(fmt::format("nesting deeper than {} levels", JSON_MAX_DEPTH));
  try {
    Json value = Json::parse(text);
    if (auto after = refuse_text_after_nul(text); !after) return std::move(after).error();
    return value;
  } catch (const Json::exception& e) {
    // The library's reason without its tag and without the input it quotes.
    std::string_view what = e.what();
    if (auto p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
    if (auto p = what.find("; last read"); p != std::string_view::npos) what = what.substr(0, p);
    return Error(std::string(what));
  }
}

}  // namespace quorvik
