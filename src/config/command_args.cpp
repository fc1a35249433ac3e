/*
 * Turns the JSON arguments of one command into typed C++ values or an error that names the key and
 * the command. The public readers look a key up through find, test the stored JSON type without
 * converting between kinds such as text and number, and copy the value out. List readers share
 * for_each_item, which stops at the first bad item. The free functions word what is wrong with a
 * value, and invalid wraps that text with the key and the command. The object is not changed by
 * reading, so keys can be read in any order and more than once.
 */
#include "config/command_args.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

namespace quorvik {

// Words the mismatch by the type actually stored. Signed and unsigned integers have their own
// cases so that a value above INT64_MAX is not printed as a negative number.
std::string json_type_mismatch(const Json& v, std::string_view expected) {
  switch (v.type()) {
    case Json::value_t::null: return fmt::format("invalid type: null, expected {}", expected);
    case Json::value_t::boolean: return fmt::format("invalid type: boolean `{}`, expected {}", v.get<bool>(), expected);
    // Dumping the string as JSON puts it in quotes and escapes it, so the text "50" cannot be
    // mistaken for the number 50 in the message.
    case Json::value_t::string:
      return fmt::format("invalid type: string {}, expected {}", json_dump(v), expected);
    case Json::value_t::number_integer:
      return fmt::format("invalid type: integer `{}`, expected {}", v.get<int64_t>(), expected);
    case Json::value_t::number_unsigned:
      return fmt::format("invalid type: integer `{}`, expected {}", v.get<uint64_t>(), expected);
    case Json::value_t::number_float:
      return fmt::format("invalid type: floating point `{}`, expected {}", v.get<double>(), expected);
    case Json::value_t::array: return fmt::format("invalid type: sequence, expected {}", expected);
    case Json::value_t::object: return fmt::format("invalid type: map, expected {}", expected);
    // Reached by the JSON library's remaining kinds, binary and discarded values.
    default: return fmt::format("invalid type: unknown, expected {}", expected);
  }
}

// The caller must have made sure that the value is an integer; a float or a string would make the
// get at the end go wrong.
std::string json_out_of_range(const Json& integer, std::string_view expected) {
  if (integer.is_number_unsigned())
    return fmt::format("invalid value: integer `{}`, expected {}", integer.get<uint64_t>(), expected);
  return fmt::format("invalid value: integer `{}`, expected {}", integer.get<int64_t>(), expected);
}

Error CommandArgs::missing(std::string_view key) const {
  return Error(fmt::format("command {} missing required key {}", command_, key));
}

Error CommandArgs::invalid(std::string_view key, std::string_view reader_message) const {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reader_message));
}

// Arguments that are not an object behave like an empty one: required readers report a missing key
// and optional ones give none. The pointer refers into args_ and is valid only as long as this
// object is.
const Json* CommandArgs::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

// An absent key and a null both give an empty optional, while an empty string is a value and is
// returned as one.
Result<std::optional<std::string>> CommandArgs::opt_text(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return invalid(key, json_type_mismatch(*v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

// Null does not count as absent here: {"k": null} gives "invalid type: null, expected a string",
// not the missing-key error.
Result<std::string> CommandArgs::text(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return missing(key);
  if (!v->is_string()) return invalid(key, json_type_mismatch(*v, "a string"));
  return v->get<std::string>();
}

// Only true and false pass; 0, 1 and "true" are type mismatches.
Result<bool> CommandArgs::boolean(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return missing(key);
  if (!v->is_boolean()) return invalid(key, json_type_mismatch(*v, "a boolean"));
  return v->get<bool>();
}

Result<std::optional<bool>> CommandArgs::opt_boolean(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<bool>{};
  if (!v->is_boolean()) return invalid(key, json_type_mismatch(*v, "a boolean"));
  return std::optional<bool>(v->get<bool>());
}

Result<std::optional<uint32_t>> CommandArgs::opt_u32(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<uint32_t>{};
  // The JSON library keeps signed and unsigned integers apart, so the same number may arrive in
  // either form and both are tried.
  if (v->is_number_unsigned() && v->get<uint64_t>() <= UINT32_MAX)
    return std::optional<uint32_t>(static_cast<uint32_t>(v->get<uint64_t>()));
  // is_number_integer holds for unsigned values too, so one that failed the test above gets here
  // as well. It fails again: 4294967296 is still above the limit, and a value over INT64_MAX reads
  // as negative.
  if (v->is_number_integer() && v->get<int64_t>() >= 0 && v->get<int64_t>() <= UINT32_MAX)
    return std::optional<uint32_t>(static_cast<uint32_t>(v->get<int64_t>()));
  // An integer is the right type with a value out of range; anything else is the wrong type.
  if (v->is_number_integer()) return invalid(key, json_out_of_range(*v, "u32"));
  return invalid(key, json_type_mismatch(*v, "u32"));
}

// Integers are taken too and converted to double, so whole numbers beyond 2^53 may lose their last
// digits.
Result<std::optional<double>> CommandArgs::opt_number(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<double>{};
  if (!v->is_number()) return invalid(key, json_type_mismatch(*v, "f64"));
  return std::optional<double>(v->get<double>());
}

namespace {

// A signed 64-bit integer, or the reader's text for the value.
Result<int64_t> read_i64(const Json& v) {
  // The second test is needed because the library counts unsigned values as integers; without it a
  // value over INT64_MAX would come back negative.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    // The limit is compared in unsigned form before the cast. 9223372036854775807 passes, and one
    // more is reported as out of range.
    if (v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v.get<uint64_t>());
    return Error(json_out_of_range(v, "i64"));
  }
  return Error(json_type_mismatch(v, "i64"));
}

}  // namespace

Result<std::optional<int64_t>> CommandArgs::opt_i64(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<int64_t>{};
  auto n = read_i64(*v);
  // read_i64 knows neither key nor command, so its bare text is wrapped here.
  if (!n) return invalid(key, n.error().message);
  return std::optional<int64_t>(*n);
}

// An empty list gives an empty vector. If one item fails, the strings gathered so far are dropped
// and only the error is returned.
Result<std::vector<std::string>> CommandArgs::text_list(std::string_view key) const {
  std::vector<std::string> out;
  auto read = for_each_item(key, [&](const Json& item) -> Result<void> {
    if (!item.is_string()) return Error(json_type_mismatch(item, "a string"));
    out.push_back(item.get<std::string>());
    return {};
  });
  if (!read) return std::move(read).error();
  return out;
}

Result<std::vector<int64_t>> CommandArgs::i64_list(std::string_view key) const {
  std::vector<int64_t> out;
  auto read = for_each_item(key, [&](const Json& item) -> Result<void> {
    auto n = read_i64(item);
    // Passed on bare, since for_each_item adds the key and the command; calling invalid here would
    // wrap the text twice.
    if (!n) return std::move(n).error();
    out.push_back(*n);
    return {};
  });
  if (!read) return std::move(read).error();
  return out;
}

Result<std::vector<Json>> CommandArgs::object_list(std::string_view key) const {
  std::vector<Json> out;
  auto read = for_each_item(key, [&](const Json& item) -> Result<void> {
    if (!item.is_object()) return Error(json_type_mismatch(item, "a map"));
    out.push_back(item);
    return {};
  });
  if (!read) return std::move(read).error();
  return out;
}

Result<std::vector<unsigned char>> CommandArgs::byte_list(std::string_view key) const {
  std::vector<unsigned char> out;
  auto read = for_each_item(key, [&](const Json& item) -> Result<void> {
    if (!item.is_number_integer()) return Error(json_type_mismatch(item, "u8"));
    // 0 and 255 fit, while 256 and -1 are out of range. A number such as 1.0 has been refused
    // before this, as it is stored as a float.
    bool fits = item.is_number_unsigned() ? item.get<uint64_t>() <= 255
                                          : item.get<int64_t>() >= 0 && item.get<int64_t>() <= 255;
    if (!fits) return Error(json_out_of_range(item, "u8"));
    out.push_back(static_cast<unsigned char>(item.get<int64_t>()));
    return {};
  });
  if (!read) return std::move(read).error();
  return out;
}

// `read` runs on the items in list order and must return only the reader's text. Items before a
// failing one have already been handed over, so callers discard what they collected.
Result<void> CommandArgs::for_each_item(std::string_view key,
                                        const std::function<Result<void>(const Json&)>& read) const {
  const Json* v = find(key);
  if (!v) return missing(key);
  if (!v->is_array()) return invalid(key, json_type_mismatch(*v, "a sequence"));
  for (const auto& item : *v) {
    if (auto r = read(item); !r) return invalid(key, r.error().message);
  }
  return {};
}

// Returns a copy, and a null is handed back as a JSON null.
Result<Json> CommandArgs::value(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return missing(key);
  return *v;
}

// The caller cannot tell an absent key from a null; value keeps the two apart.
Result<std::optional<Json>> CommandArgs::opt_value(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<Json>{};
  return std::optional<Json>(*v);
}

// Null and arrays are refused, so the caller may look up keys in the result directly.
Result<Json> CommandArgs::object(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return missing(key);
  if (!v->is_object()) return invalid(key, json_type_mismatch(*v, "a map"));
  return *v;
}

}  // namespace quorvik
