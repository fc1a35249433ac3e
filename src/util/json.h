#pragma once
// JSON text out: nlohmann::json objects write their keys in byte order (the "maps"),
// nlohmann::ordered_json in declaration order (the "records"). Dumping replaces invalid
// UTF-8 instead of throwing, so a file name of raw bytes can never crash an event.

#include <nlohmann/json.hpp>

#include <string>

namespace quorvik {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline std::string json_dump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}
inline std::string json_dump(const OrderedJson& j) {
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// A number that JSON can hold: non-finite values become null.
template <class J = Json>
J json_number(double v) {
  if (v != v || v == 1.0 / 0.0 || v == -1.0 / 0.0) return J(nullptr);
  return J(v);
}

}  // namespace quorvik
