/*
 * Reads a command's named arguments out of its JSON, each with a type check. Every reader looks
 * its key up through find and reports trouble through missing or invalid, which add the command's
 * name. The plain readers need the key to be there; the opt_ readers answer empty for an absent
 * key or a null, but still refuse a value of the wrong type.
 */
#include "command_args.h"

#include <fmt/format.h>

#include <cmath>

namespace quorvik {

// Numbers held as integers are reported as "invalid value", the other kinds as "invalid type": 5
// where text is wanted gives "invalid value: integer `5`, expected a string".
std::string json_type_mismatch(const Json& v, std::string_view expected) {
  switch (v.type()) {
    case Json::value_t::null: return fmt::format("invalid type: null, expected {}", expected);
    case Json::value_t::boolean: return fmt::format("invalid type: boolean `{}`, expected {}", v.get<bool>(), expected);
    case Json::value_t::string:
      return fmt::format("invalid type: string {}, expected {}", json_dump(v), expected);
    case Json::value_t::number_integer:
      return fmt::format("invalid value: integer `{}`, expected {}", v.get<int64_t>(), expected);
    case Json::value_t::number_unsigned:
      return fmt::format("invalid value: integer `{}`, expected {}", v.get<uint64_t>(), expected);
    case Json::value_t::number_float:
      return fmt::format("invalid type: floating point `{}`, expected {}", v.get<double>(), expected);
    case Json::value_t::array: return fmt::format("invalid type: sequence, expected {}", expected);
    case Json::value_t::object: return fmt::format("invalid type: map, expected {}", expected);
    default: return fmt::format("invalid type: unknown, expected {}", expected);
  }
}

Error CommandArgs::missing(std::string_view key) const {
  return Error(fmt::format("command {} missing required key {}", command_, key));
}

Error CommandArgs::invalid(std::string_view key, std::string_view reader_message) const {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reader_message));
}

// When the arguments are not an object at all, every key counts as absent: required readers answer
// the missing-key error and optional ones empty. The pointer leads into args_, so it must not
// outlive it.
const Json* CommandArgs::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

Result<std::optional<std::string>> CommandArgs::opt_text(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return invalid(key, json_type_mismatch(*v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

// A null under the key is a type mismatch here, not a missing key.
Result<std::string> CommandArgs::text(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return missing(key);
  if (!v->is_string()) return invalid(key, json_type_mismatch(*v, "a string"));
  return v->get<std::string>();
}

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
  // The range is checked on the 64-bit value before narrowing, so 4294967296 is refused instead of
  // wrapping to 0.
  if (v->is_number_unsigned() && v->get<uint64_t>() <= UINT32_MAX)
    return std::optional<uint32_t>(static_cast<uint32_t>(v->get<uint64_t>()));
  // Covers values stored as signed integers, where -1 has to be refused. An unsigned value too
  // large for the test above also comes through here and fails again. Floats match neither test,
  // so 3.0 is refused.
  if (v->is_number_integer() && v->get<int64_t>() >= 0 && v->get<int64_t>() <= UINT32_MAX)
    return std::optional<uint32_t>(static_cast<uint32_t>(v->get<int64_t>()));
  return invalid(key, json_type_mismatch(*v, "u32"));
}

Result<std::optional<double>> CommandArgs::opt_number(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<double>{};
  // Integers are accepted too and converted; beyond 2^53 they may lose their last digits.
  if (!v->is_number()) return invalid(key, json_type_mismatch(*v, "f64"));
  return std::optional<double>(v->get<double>());
}

Result<std::vector<std::string>> CommandArgs::text_list(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return missing(key);
  if (!v->is_array()) return invalid(key, json_type_mismatch(*v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : *v) {
    // One item that is not a string refuses the whole list; the error names the list's key and the
    // item's value, not its position. An empty array gives an empty list.
    if (!item.is_string()) return invalid(key, json_type_mismatch(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// No type check: a null that is present is returned as a JSON null, and only an absent key is an
// error.
Result<Json> CommandArgs::value(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return missing(key);
  return *v;
}

Result<std::optional<Json>> CommandArgs::opt_value(std::string_view key) const {
  const Json* v = find(key);
  // Absent and null both become empty, so a caller that must tell them apart needs value instead.
  if (!v || v->is_null()) return std::optional<Json>{};
  return std::optional<Json>(*v);
}

Result<Json> CommandArgs::object(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return missing(key);
  if (!v->is_object()) return invalid(key, json_type_mismatch(*v, "a map"));
  return *v;
}

}  // namespace quorvik
