#pragma once
// JSON text out: nlohmann::json objects write their keys in byte order (the "maps"),
// nlohmann::ordered_json in declaration order (the "records"). Dumping replaces invalid
// UTF-8 instead of throwing, so a file name of raw bytes can never crash an event.

#include "util/result.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvik {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline std::string json_dump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}
inline std::string json_dump(const OrderedJson& j) {
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// `before`, the JSON text of the string value `text`, then `after`: the same bytes as
// writing them one after the other with json_dump, but built inside `text`'s own buffer
// (escaped in place, from the end), so a value of hundreds of MB is never held twice.
// Text that is not valid UTF-8 takes json_dump's way (its replacement characters).
std::string wrap_json_string(std::string text, std::string_view before, std::string_view after);
// Appends the JSON text of the string value `bytes` (quotes included), its bytes read as
// UTF-8 with each invalid sequence replaced by U+FFFD as lossy_utf8 does: what json_dump
// writes for the replaced text, without a tree or a copy of a valid one.
void append_json_string(std::string& out, std::string_view bytes);
// The room a large text that needs no escapes keeps free past its end, so that a reply can
// be written around it in its own buffer.
inline constexpr std::size_t REPLY_ENVELOPE_ROOM = 256;

// Nesting deeper than this is refused wherever JSON text enters: converting or writing a
// deeper tree recurses once per level and would exhaust the stack.
inline constexpr std::size_t JSON_MAX_DEPTH = 256;

// One JSON text into a tree. Refused with a short reason that never quotes the input:
// invalid JSON, nesting deeper than JSON_MAX_DEPTH, text after the value.
Result<Json> parse_json(std::string_view text);

// For a text whose one JSON value the library has just read whole: refused when a NUL byte
// follows it. The library's reader takes a NUL for the end of the input, so "1\0x" would
// read as 1; and since no JSON text holds a raw NUL (a string must escape it), any NUL in
// a text that read well lies after the value.
Result<void> refuse_text_after_nul(std::string_view text);

// A number that JSON can hold: non-finite values become null.
template <class J = Json>
J json_number(double v) {
  if (v != v || v == 1.0 / 0.0 || v == -1.0 / 0.0) return J(nullptr);
  return J(v);
}

}  // namespace quorvik
