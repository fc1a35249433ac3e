#pragma once
// A strict JSON reader for records that come from outside (service replies, command
// arguments). nlohmann's own tree keeps only the last of two equal keys, skips a leading
// byte order mark and forgets how a number was written; this reader keeps all of that,
// so a record can refuse a repeated key, a BOM, or a page number written as 1.0.
//
//   auto v = parse_strict_json(body);                 // exactly one value, no BOM
//   auto f = RecordFields::read(*v, {"id", "name"});  // object or positional array form
//   auto id = strict_json::text(f->at(0));            // strict type readers
//
// Errors carry a short reason ("invalid type: string, expected a boolean",
// "duplicate field `id`"); callers that must not reveal it replace it with their own text.

#include "util/json.h"
#include "util/result.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvik {

class StrictJson {
 public:
  enum class Type { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };
  struct Member;

  Type type = Type::Null;
  bool boolean = false;
  std::int64_t integer = 0;    // Type::Integer: a negative number written without fraction or exponent
  std::uint64_t unsigned_integer = 0;  // Type::Unsigned: a non-negative one
  double number = 0;           // Type::Float: written with a fraction or an exponent (or too large)
  std::string string;          // Type::String (decoded, valid UTF-8)
  std::vector<StrictJson> array;
  std::vector<Member> object;  // every member in the order written, repeats kept

  bool is_null() const { return type == Type::Null; }
  // "null", "a boolean", "an integer", "a number", "a string", "an array", "an object"
  std::string_view type_name() const;
};

struct StrictJson::Member {
  std::string key;
  StrictJson value;
};

// Exactly one JSON value, optionally surrounded by whitespace (space, tab, LF, CR).
// Refused: a leading byte order mark, an empty text, anything after the value (a NUL byte
// included), invalid UTF-8, numbers out of the double range, nesting beyond
// JSON_MAX_DEPTH.
Result<StrictJson> parse_strict_json(std::string_view text);

// The events of one JSON text read under the rules of parse_strict_json, for a reader that
// keeps only what it needs instead of the whole tree. Scalars come whole (null, boolean,
// numbers as written, strings decoded); an object's members as key, then value. Answering
// false stops the reading, and the text is refused.
class StrictJsonEvents {
 public:
  virtual ~StrictJsonEvents() = default;
  virtual bool scalar(StrictJson&& value) = 0;
  virtual bool start_object() = 0;
  virtual bool key(std::string&& key) = 0;
  virtual bool end_object() = 0;
  virtual bool start_array() = 0;
  virtual bool end_array() = 0;
};

// Hands the events of `text` to `events`. Refused for the reasons of parse_strict_json,
// or with "refused by the reader" when `events` answered false; but a number beyond a
// double's range comes as a number of infinite value, so a reader that skips the value
// reads on and one that reads it refuses it (strict_json::f64 does). Events already handed on
// before a refusal stay handed on: the reader drops what it built.
Result<void> read_strict_json(std::string_view text, StrictJsonEvents& events);

// The same tree from a value nlohmann already parsed (its objects have unique keys).
StrictJson strict_json_from(const Json& value);

// The fields of one record, given as a JSON object (named keys, any order, unknown keys
// skipped, a named key given twice refused) or as a JSON array (fields by position; fewer
// elements than fields leave the tail absent; more elements are refused).
class RecordFields {
 public:
  static Result<RecordFields> read(const StrictJson& value, std::initializer_list<std::string_view> names);
  static Result<RecordFields> read(const StrictJson& value, const std::vector<std::string_view>& names);

  // The value of field i, or nullptr when its key is absent / the array ended before it.
  const StrictJson* at(std::size_t i) const { return values_[i]; }
  bool array_form() const { return array_form_; }
  std::size_t size() const { return values_.size(); }

 private:
  std::vector<const StrictJson*> values_;
  bool array_form_ = false;
};

// Strict readers of one value. Each refuses every other JSON type; none converts.
namespace strict_json {
Result<std::string> text(const StrictJson& v);
Result<std::string> text(StrictJson&& v);        // takes the string over
Result<bool> boolean(const StrictJson& v);       // true/false only
Result<double> f64(const StrictJson& v);         // any number within a double's range
Result<std::uint32_t> u32(const StrictJson& v);  // integer form only, 0..4294967295
Result<std::uint64_t> u64(const StrictJson& v);  // integer form only, non-negative
Result<std::int64_t> i64(const StrictJson& v);   // integer form only, in range
}  // namespace strict_json

}  // namespace quorvik
