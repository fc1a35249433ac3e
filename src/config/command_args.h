#pragma once
// Reading a command's arguments from the page's JSON object: camelCase keys, strict
// types, optional = absent or null, unknown keys ignored. The messages are the bridge's
// own, so the page sees the same refusal whatever the command.

#include "util/json.h"
#include "util/result.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvik {

// The reader's own text for a value that does not fit, e.g.
// "invalid type: string \"50\", expected u32".
std::string json_type_mismatch(const Json& value, std::string_view expected);
// The reader's text for an integer outside the expected range, e.g.
// "invalid value: integer `-1`, expected u32".
std::string json_out_of_range(const Json& integer, std::string_view expected);

class CommandArgs {
 public:
  CommandArgs(std::string command, Json args) : command_(std::move(command)), args_(std::move(args)) {}

  const std::string& command() const { return command_; }

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> opt_text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> opt_boolean(std::string_view key) const;
  Result<std::optional<uint32_t>> opt_u32(std::string_view key) const;
  Result<std::optional<double>> opt_number(std::string_view key) const;
  Result<std::optional<int64_t>> opt_i64(std::string_view key) const;
  Result<std::vector<std::string>> text_list(std::string_view key) const;
  Result<std::vector<int64_t>> i64_list(std::string_view key) const;
  Result<std::vector<Json>> object_list(std::string_view key) const;
  // A list of byte values, 0 to 255 each.
  Result<std::vector<unsigned char>> byte_list(std::string_view key) const;
  // Any JSON value (required: present and not null is not demanded, only present).
  Result<Json> value(std::string_view key) const;
  Result<std::optional<Json>> opt_value(std::string_view key) const;
  Result<Json> object(std::string_view key) const;

  // "command {} missing required key {}" / "invalid args `{}` for command `{}`: {}".
  Error missing(std::string_view key) const;
  Error invalid(std::string_view key, std::string_view reader_message) const;

 private:
  const Json* find(std::string_view key) const;
  // A required list, each item through `read`, whose error is the reader's text.
  Result<void> for_each_item(std::string_view key, const std::function<Result<void>(const Json&)>& read) const;
  std::string command_;
  Json args_;
};

}  // namespace quorvik
