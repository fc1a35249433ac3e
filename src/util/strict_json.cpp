#include "util/strict_json.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace quorvik {
namespace {

using Sax = nlohmann::json_sax<Json>;

constexpr std::string_view READER_REFUSED = "refused by the reader";

// The library's SAX events as strict events: numbers keep the form they were written in,
// non-finite numbers and nesting beyond JSON_MAX_DEPTH stop the reading.
class Adapter final : public Sax {
 public:
  explicit Adapter(StrictJsonEvents& events) : events_(events) {}
  std::string error;

  bool null() override { return scalar(StrictJson{}); }
  bool boolean(bool v) override {
    StrictJson j;
    j.type = StrictJson::Type::Boolean;
    j.boolean = v;
    return scalar(std::move(j));
  }
  bool number_integer(number_integer_t v) override {
    StrictJson j;
    j.type = StrictJson::Type::Integer;
    j.integer = v;
    return scalar(std::move(j));
  }
  bool number_unsigned(number_unsigned_t v) override {
    StrictJson j;
    j.type = StrictJson::Type::Unsigned;
    j.unsigned_integer = v;
    return scalar(std::move(j));
  }
  bool number_float(number_float_t v, const string_t&) override {
    if (!std::isfinite(v)) return fail("number out of range");
    StrictJson j;
    j.type = StrictJson::Type::Float;
    j.number = v;
    return scalar(std::move(j));
  }
  bool string(string_t& v) override {
    StrictJson j;
    j.type = StrictJson::Type::String;
    j.string = std::move(v);
    return scalar(std::move(j));
  }
  bool binary(binary_t&) override { return fail("unexpected binary value"); }
  bool start_object(std::size_t) override { return open() && handled(events_.start_object()); }
  bool key(string_t& k) override { return handled(events_.key(std::move(k))); }
  bool end_object() override {
    --depth_;
    return handled(events_.end_object());
  }
  bool start_array(std::size_t) override { return open() && handled(events_.start_array()); }
  bool end_array() override {
    --depth_;
    return handled(events_.end_array());
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) {
      // Drop the library's "[json.exception.parse_error.101] " tag; keep its reason.
      std::string_view what = ex.what();
      if (auto p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
      error = std::string(what);
    }
    return false;
  }

 private:
  bool fail(std::string_view why) {
    if (error.empty()) error = std::string(why);
    return false;
  }
  bool handled(bool accepted) { return accepted || fail(READER_REFUSED); }
  bool scalar(StrictJson&& v) { return handled(events_.scalar(std::move(v))); }
  bool open() {
    if (depth_ >= JSON_MAX_DEPTH) return fail("recursion limit exceeded");
    ++depth_;
    return true;
  }

  StrictJsonEvents& events_;
  std::size_t depth_ = 0;
};

// The whole tree, for parse_strict_json.
class Builder final : public StrictJsonEvents {
 public:
  std::optional<StrictJson> root;

  bool scalar(StrictJson&& v) override { return add(std::move(v)); }
  bool start_object() override { return open(StrictJson::Type::Object); }
  bool key(std::string&& k) override {
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return close();
  }
  bool start_array() override { return open(StrictJson::Type::Array); }
  bool end_array() override { return close(); }

 private:
  bool open(StrictJson::Type type) {
    StrictJson j;
    j.type = type;
    stack_.push_back(std::move(j));
    if (type == StrictJson::Type::Object) keys_.emplace_back();
    return true;
  }
  bool close() {
    StrictJson done = std::move(stack_.back());
    stack_.pop_back();
    return add(std::move(done));
  }
  bool add(StrictJson v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    auto& top = stack_.back();
    if (top.type == StrictJson::Type::Array) top.array.push_back(std::move(v));
    else top.object.push_back({std::move(keys_.back()), std::move(v)});
    return true;
  }

  std::vector<StrictJson> stack_;  // containers still open, innermost last
  std::vector<std::string> keys_;  // the key awaiting its value, per open object
};

Error type_error(const StrictJson& v, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", v.type_name(), expected));
}

}  // namespace

std::string_view StrictJson::type_name() const {
  switch (type) {
    case Type::Null: return "null";
    case Type::Boolean: return "a boolean";
    case Type::Integer:
    case Type::Unsigned: return "an integer";
    case Type::Float: return "a number";
    case Type::String: return "a string";
    case Type::Array: return "an array";
    case Type::Object: return "an object";
  }
  return "a value";
}

Result<void> read_strict_json(std::string_view text, StrictJsonEvents& events) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return Error("byte order mark is not allowed");
  Adapter adapter(events);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &adapter, Json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    if (adapter.error.empty()) adapter.error = e.what();
    ok = false;
  }
  if (!ok) return Error(adapter.error.empty() ? std::string("invalid JSON") : adapter.error);
  return refuse_text_after_nul(text);
}

Result<StrictJson> parse_strict_json(std::string_view text) {
  Builder b;
  if (auto read = read_strict_json(text, b); !read) return std::move(read).error();
  if (!b.root) return Error("invalid JSON");
  return std::move(*b.root);
}

StrictJson strict_json_from(const Json& value) {
  StrictJson j;
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      break;
    case Json::value_t::boolean:
      j.type = StrictJson::Type::Boolean;
      j.boolean = value.get<bool>();
      break;
    case Json::value_t::number_integer:
      j.type = StrictJson::Type::Integer;
      j.integer = value.get<std::int64_t>();
      // nlohmann may hold a non-negative value built in code as "integer".
      if (j.integer >= 0) {
        j.type = StrictJson::Type::Unsigned;
        j.unsigned_integer = static_cast<std::uint64_t>(j.integer);
        j.integer = 0;
      }
      break;
    case Json::value_t::number_unsigned:
      j.type = StrictJson::Type::Unsigned;
      j.unsigned_integer = value.get<std::uint64_t>();
      break;
    case Json::value_t::number_float:
      j.type = StrictJson::Type::Float;
      j.number = value.get<double>();
      break;
    case Json::value_t::string:
      j.type = StrictJson::Type::String;
      j.string = value.get<std::string>();
      break;
    case Json::value_t::binary:
      j.type = StrictJson::Type::Null;
      break;
    case Json::value_t::array:
      j.type = StrictJson::Type::Array;
      for (auto& e : value) j.array.push_back(strict_json_from(e));
      break;
    case Json::value_t::object:
      j.type = StrictJson::Type::Object;
      for (auto it = value.begin(); it != value.end(); ++it) j.object.push_back({it.key(), strict_json_from(*it)});
      break;
  }
  return j;
}

Result<RecordFields> RecordFields::read(const StrictJson& value, std::initializer_list<std::string_view> names) {
  return read(value, std::vector<std::string_view>(names));
}

Result<RecordFields> RecordFields::read(const StrictJson& value, const std::vector<std::string_view>& names) {
  RecordFields f;
  f.values_.assign(names.size(), nullptr);
  if (value.type == StrictJson::Type::Array) {
    f.array_form_ = true;
    if (value.array.size() > names.size())
      return Error(fmt::format("invalid length {}, expected at most {} elements", value.array.size(), names.size()));
    for (std::size_t i = 0; i < value.array.size(); ++i) f.values_[i] = &value.array[i];
    return f;
  }
  if (value.type != StrictJson::Type::Object) return type_error(value, "a record (an object or an array)");
  for (auto& m : value.object) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (m.key != names[i]) continue;
      if (f.values_[i]) return Error(fmt::format("duplicate field `{}`", names[i]));
      f.values_[i] = &m.value;
      break;
    }
  }
  return f;
}

namespace strict_json {

Result<std::string> text(const StrictJson& v) {
  if (v.type != StrictJson::Type::String) return type_error(v, "a string");
  return v.string;
}

Result<std::string> text(StrictJson&& v) {
  if (v.type != StrictJson::Type::String) return type_error(v, "a string");
  return std::move(v.string);
}

Result<bool> boolean(const StrictJson& v) {
  if (v.type != StrictJson::Type::Boolean) return type_error(v, "a boolean");
  return v.boolean;
}

Result<double> f64(const StrictJson& v) {
  switch (v.type) {
    case StrictJson::Type::Float: return v.number;
    case StrictJson::Type::Integer: return static_cast<double>(v.integer);
    case StrictJson::Type::Unsigned: return static_cast<double>(v.unsigned_integer);
    default: return type_error(v, "a number");
  }
}

Result<std::uint64_t> u64(const StrictJson& v) {
  if (v.type == StrictJson::Type::Unsigned) return v.unsigned_integer;
  if (v.type == StrictJson::Type::Integer)
    return Error(fmt::format("invalid value: integer `{}`, expected a non-negative integer", v.integer));
  return type_error(v, "an integer");
}

Result<std::uint32_t> u32(const StrictJson& v) {
  if (v.type == StrictJson::Type::Unsigned) {
    if (v.unsigned_integer > std::numeric_limits<std::uint32_t>::max())
      return Error(fmt::format("invalid value: integer `{}`, expected u32", v.unsigned_integer));
    return static_cast<std::uint32_t>(v.unsigned_integer);
  }
  if (v.type == StrictJson::Type::Integer)
    return Error(fmt::format("invalid value: integer `{}`, expected u32", v.integer));
  return type_error(v, "u32");
}

Result<std::int64_t> i64(const StrictJson& v) {
  if (v.type == StrictJson::Type::Integer) return v.integer;
  if (v.type == StrictJson::Type::Unsigned) {
    if (v.unsigned_integer > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return Error(fmt::format("invalid value: integer `{}`, expected i64", v.unsigned_integer));
    return static_cast<std::int64_t>(v.unsigned_integer);
  }
  return type_error(v, "i64");
}

}  // namespace strict_json
}  // namespace quorvik
