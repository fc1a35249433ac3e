#include "util/json.h"

#include <fmt/format.h>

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

}  // namespace

Result<void> refuse_text_after_nul(std::string_view text) {
  const size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return ok_result();
  return Error(fmt::format("parse error at byte {}: syntax error while parsing value - unexpected NUL byte; "
                           "expected end of input",
                           nul + 1));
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
