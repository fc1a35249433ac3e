/*
 * Parser walks one JSON text by recursive descent and reports what it reads to a StrictJsonEvents
 * receiver; Builder is the receiver that turns those events into a StrictJson tree.
 * read_strict_json runs the parser with the caller's receiver, and parse_strict_json runs it with
 * a Builder. A refusal by either side unwinds the descent, and the first reason recorded becomes
 * the Error. RecordFields then finds a record's fields in a finished tree, and the strict_json
 * readers accept or refuse one value by its type, which for numbers reflects the written form the
 * parser saw.
 */
#include "util/strict_json.h"

#include "util/decimal.h"
#include "util/utf8.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace quorvik {
namespace {

constexpr std::string_view READER_REFUSED = "refused by the reader";

// The reader of one JSON text (RFC 8259, nothing more). A string is decoded once, straight
// into a buffer of its final size, so a long one costs its own length and no more; a
// number keeps the form it was written in, and one beyond a double's range reads as an
// infinity for the events to judge.
class Parser {
 public:
  // The text is viewed and the receiver referenced, so both must outlive the parser.
  Parser(std::string_view text, StrictJsonEvents& events) : s_(text), events_(events) {}
  std::string error;

  // Events go out before the tail is checked: for "1 x" the receiver gets the scalar 1, and the
  // text is refused afterwards.
  bool document() {
    skip_space();
    if (!value(0)) return false;
    skip_space();
    if (i_ == s_.size()) return true;
    // Asked before the general failure so that its more specific message wins when it refuses.
    if (auto nul = refuse_text_after_nul(s_); !nul) return fail_with(std::move(nul).error().message);
    return fail("unexpected text after the value");
  }

 private:
  // The cast keeps bytes from 0x80 up positive: 0xFF reads as 255 and cannot be mistaken for the
  // -1 that marks the end of the text.
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  static bool digit(int c) { return c >= '0' && c <= '9'; }
  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool fail_with(std::string why) {
    // The first reason stays, since it is the one closest to the cause.
    if (error.empty()) error = std::move(why);
    return false;
  }
  // Positions are reported from 1: in "[1,]" the reader stops with i_ at 3 and names byte 4.
  bool fail(std::string_view why) { return fail_with(fmt::format("syntax error at byte {}: {}", i_ + 1, why)); }
  // Turns a receiver's false into a recorded error, so that a false return from the parser comes
  // with a message.
  bool handled(bool accepted) { return accepted || fail_with(std::string(READER_REFUSED)); }
  bool scalar(StrictJson&& v) { return handled(events_.scalar(std::move(v))); }

  // `depth` is the number of containers already open around this value, so the top level starts at
  // 0 and scalars do not add to it.
  bool value(std::size_t depth) {
    switch (peek()) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': {
        StrictJson j;
        j.type = StrictJson::Type::String;
        return string(j.string) && scalar(std::move(j));
      }
      case 't': return literal("true", StrictJson::Type::Boolean, true);
      case 'f': return literal("false", StrictJson::Type::Boolean, false);
      case 'n': return literal("null", StrictJson::Type::Null, false);
      case -1: return fail("unexpected end of input; expected a value");
      default:
        if (peek() == '-' || digit(peek())) return number();
        return fail("unexpected character; expected a value");
    }
  }

  bool literal(std::string_view word, StrictJson::Type type, bool boolean) {
    // substr is cut at the end of the text, so "tru" simply compares unequal. Letters after the
    // word are left to the caller: "truex" yields true and is then refused for what follows.
    if (s_.substr(i_, word.size()) != word) return fail("invalid literal");
    i_ += word.size();
    StrictJson j;
    j.type = type;
    j.boolean = boolean;
    return scalar(std::move(j));
  }

  bool open(std::size_t depth) {
    // Tested before the bracket is consumed and before the start event, so the receiver gets no
    // start for a container that is too deep. JSON_MAX_DEPTH nested containers pass and one more
    // is refused, which also bounds the recursion and its stack use.
    if (depth >= JSON_MAX_DEPTH) return fail("recursion limit exceeded");
    ++i_;
    skip_space();
    return true;
  }

  bool object(std::size_t depth) {
    if (!open(depth) || !handled(events_.start_object())) return false;
    // The empty object is settled here because the loop demands a key on each pass; that demand is
    // also what refuses the trailing comma in {"a":1,}.
    if (peek() == '}') {
      ++i_;
      return handled(events_.end_object());
    }
    for (;;) {
      if (peek() != '"') return fail("expected a string key");
      std::string key;
      // The key is handed on before its value is read, so a receiver can decide what to do with
      // the value or stop here.
      if (!string(key) || !handled(events_.key(std::move(key)))) return false;
      skip_space();
      if (peek() != ':') return fail("expected ':'");
      ++i_;
      skip_space();
      if (!value(depth + 1)) return false;
      skip_space();
      if (peek() == ',') {
        ++i_;
        skip_space();
        continue;
      }
      if (peek() != '}') return fail("expected ',' or '}'");
      ++i_;
      return handled(events_.end_object());
    }
  }

  bool array(std::size_t depth) {
    if (!open(depth) || !handled(events_.start_array())) return false;
    // Needed before the loop because value() refuses ']', which also rules out a comma just before
    // the closing bracket.
    if (peek() == ']') {
      ++i_;
      return handled(events_.end_array());
    }
    for (;;) {
      if (!value(depth + 1)) return false;
      skip_space();
      if (peek() == ',') {
        ++i_;
        skip_space();
        continue;
      }
      if (peek() != ']') return fail("expected ',' or ']'");
      ++i_;
      return handled(events_.end_array());
    }
  }

  // Checks the grammar by hand first, then converts exactly the characters it passed over. The
  // written form picks the type: "12" is Unsigned, "-12" is Integer, "12.0" and "1e2" are Float.
  bool number() {
    const std::size_t start = i_;
    const bool negative = peek() == '-';
    if (negative) ++i_;
    // A leading zero stands alone. "01" gives the number 0 and leaves the '1', which the caller
    // then refuses.
    if (peek() == '0') {
      ++i_;
    } else if (digit(peek())) {
      while (digit(peek())) ++i_;
    } else {
      return fail("invalid number; expected a digit");
    }
    bool integer = true;
    if (peek() == '.') {
      ++i_;
      if (!digit(peek())) return fail("invalid number; expected a digit after the point");
      while (digit(peek())) ++i_;
      integer = false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!digit(peek())) return fail("invalid number; expected a digit in the exponent");
      while (digit(peek())) ++i_;
      integer = false;
    }
    const std::string_view written = s_.substr(start, i_ - start);
    const char* const end = written.data() + written.size();
    StrictJson j;
    if (integer) {
      // An integer too large for 64 bits is a number, as it was before.
      if (negative) {
        auto [ptr, ec] = std::from_chars(written.data(), end, j.integer);
        // A value that does not fit falls through to the decimal reading below:
        // -9223372036854775808 stays Integer, while -9223372036854775809 becomes Float.
        if (ec == std::errc() && ptr == end) {
          j.type = StrictJson::Type::Integer;
          return scalar(std::move(j));
        }
      } else {
        auto [ptr, ec] = std::from_chars(written.data(), end, j.unsigned_integer);
        // 18446744073709551615 is the last value kept as Unsigned; one more becomes Float.
        if (ec == std::errc() && ptr == end) {
          j.type = StrictJson::Type::Unsigned;
          return scalar(std::move(j));
        }
      }
    }
    auto number = read_decimal(written);
    if (!number) return fail("invalid number");
    j = StrictJson{};
    j.type = StrictJson::Type::Float;
    j.number = *number;
    return scalar(std::move(j));
  }

  // Four hex digits at s_[at], before `end`.
  bool hex4(std::size_t at, std::size_t end, char32_t& out) const {
    if (at + 4 > end) return false;
    out = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char c = s_[k];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      out = out * 16 + static_cast<char32_t>(d);
    }
    return true;
  }

  // The string at s_[i_] ('"'), decoded into `out`.
  bool string(std::string& out) {
    const std::size_t start = i_ + 1;
    // Finds the closing quote before decoding. A backslash skips the character after it, so \"
    // does not end the string; a backslash at the very end of the text pushes `close` past the
    // size, which the next test also catches.
    std::size_t close = start;
    while (close < s_.size() && s_[close] != '"') close += s_[close] == '\\' ? 2 : 1;
    if (close >= s_.size()) return fail("unterminated string");
    out.reserve(close - start);  // the decoded text is never longer
    std::size_t k = start;
    // Each pass copies one plain run in bulk, then decodes the single escape that ended it.
    while (k < close) {
      std::size_t run = k;
      while (run < close && s_[run] != '\\' && static_cast<unsigned char>(s_[run]) >= 0x20) ++run;
      const std::string_view plain = s_.substr(k, run - k);
      // Checking run by run is enough: a backslash or control byte cannot lie inside a multi-byte
      // sequence, so a sequence cut off by one is refused here.
      if (!is_valid_utf8(plain)) {
        // The error then names the start of the run, not the exact bad byte.
        i_ = k;
        return fail("invalid UTF-8 in a string");
      }
      out.append(plain);
      k = run;
      if (k == close) break;
      // Keeps the position on the backslash or control byte, so a failure below points at it.
      i_ = k;
      if (s_[k] != '\\') return fail("control character in a string must be escaped");
      // In range because the scan for `close` jumped over the character after this backslash, so k
      // + 1 is still before the closing quote.
      const char e = s_[k + 1];
      k += 2;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          char32_t cp = 0, low = 0;
          if (!hex4(k, close, cp)) return fail("invalid \\u escape");
          k += 4;
          // A lone surrogate is not a character and has no UTF-8 form, so both halves must be
          // present and in order.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("a low surrogate without a high one");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (k + 1 >= close || s_[k] != '\\' || s_[k + 1] != 'u' || !hex4(k + 2, close, low) || low < 0xDC00 ||
                low > 0xDFFF)
              return fail("a high surrogate must be followed by a low one");
            k += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return fail("invalid escape in a string");
      }
    }
    i_ = close + 1;
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  StrictJsonEvents& events_;
};

// The whole tree, for parse_strict_json.
class Builder final : public StrictJsonEvents {
 public:
  // Set when a value is completed with no container open, so it stays empty if the text breaks off
  // inside one.
  std::optional<StrictJson> root;

  // Remembers why scalar() answered false, since the parser itself reports just a general refusal.
  bool out_of_range = false;

  // The whole tree keeps every value, so a number beyond a double's range is refused.
  bool scalar(StrictJson&& v) override {
    if (v.type == StrictJson::Type::Float && !std::isfinite(v.number)) {
      out_of_range = true;
      return false;
    }
    return add(std::move(v));
  }
  bool start_object() override { return open(StrictJson::Type::Object); }
  bool key(std::string&& k) override {
    // Fills the slot of the innermost open object; add() moves it out again when the value is
    // complete.
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() override {
    // The inner slot must go first: close() adds this object to its parent, and add() then has to
    // find the parent's own pending key at the back.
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
    // A fresh slot per object keeps the outer key intact while the inner object is read.
    if (type == StrictJson::Type::Object) keys_.emplace_back();
    return true;
  }
  bool close() {
    // Taken off the stack before add(), so that add() sees the parent on top, or an empty stack
    // for the root.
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
  // Tested here because the parser would report these bytes as an unexpected character.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return Error("byte order mark is not allowed");
  Parser parser(text, events);
  if (!parser.document()) return Error(std::move(parser.error));
  return ok_result();
}

// Any failure drops the Builder with whatever it had collected, so no partial tree gets out.
Result<StrictJson> parse_strict_json(std::string_view text) {
  Builder b;
  if (auto read = read_strict_json(text, b); !read) {
    // Replaces the parser's "refused by the reader" with the actual reason.
    if (b.out_of_range) return Error("number out of range");
    return std::move(read).error();
  }
  if (!b.root) return Error("invalid JSON");
  return std::move(*b.root);
}

// Copies the value recursively. Null and discarded values keep the default Null type.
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
        // Brings it to the form the parser gives: a 5 held as a signed integer becomes Unsigned 5,
        // which u64 and u32 accept, whereas they refuse a positive number typed Integer.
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
      // JSON has no binary type, so such a value is carried over as null.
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

// The result holds pointers into `value`, which must outlive it and stay unchanged; `names` is
// needed just during the call. For names id and name, the array ["7"] fills field 0 and leaves
// field 1 as nullptr.
Result<RecordFields> RecordFields::read(const StrictJson& value, const std::vector<std::string_view>& names) {
  RecordFields f;
  // nullptr means absent. A field written as null is different: it gets a pointer to a value of
  // type Null.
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
      // A key that matches no name falls out of the inner loop and is skipped, even when repeated.
      if (m.key != names[i]) continue;
      // The slot doubles as the "already seen" mark, so a second null for the same key is refused
      // too.
      if (f.values_[i]) return Error(fmt::format("duplicate field `{}`", names[i]));
      f.values_[i] = &m.value;
      break;
    }
  }
  return f;
}

namespace strict_json {
namespace {
// "-0" keeps its written form (a negative integer), but its value is 0, which every
// integer field holds.
bool is_negative_zero(const StrictJson& v) { return v.type == StrictJson::Type::Integer && v.integer == 0; }
}  // namespace

Result<std::string> text(const StrictJson& v) {
  if (v.type != StrictJson::Type::String) return type_error(v, "a string");
  return v.string;
}

// Moves the text out, so the caller's value is left with an unspecified string.
Result<std::string> text(StrictJson&& v) {
  if (v.type != StrictJson::Type::String) return type_error(v, "a string");
  return std::move(v.string);
}

Result<bool> boolean(const StrictJson& v) {
  if (v.type != StrictJson::Type::Boolean) return type_error(v, "a boolean");
  return v.boolean;
}

// Integers are accepted as well, but above 2^53 they may be rounded: 9007199254740993 becomes
// 9007199254740992.
Result<double> f64(const StrictJson& v) {
  switch (v.type) {
    case StrictJson::Type::Float:
      // Infinities get this far when a receiver of read_strict_json kept the number; Builder
      // refuses them earlier.
      if (!std::isfinite(v.number)) return Error("number out of range");
      return v.number;
    case StrictJson::Type::Integer: return static_cast<double>(v.integer);
    case StrictJson::Type::Unsigned: return static_cast<double>(v.unsigned_integer);
    default: return type_error(v, "a number");
  }
}

// 1.0 and 1e0 are refused as Float even though their value is whole, and so is an integer too
// large for 64 bits.
Result<std::uint64_t> u64(const StrictJson& v) {
  if (v.type == StrictJson::Type::Unsigned) return v.unsigned_integer;
  if (is_negative_zero(v)) return 0;
  if (v.type == StrictJson::Type::Integer)
    return Error(fmt::format("invalid value: integer `{}`, expected a non-negative integer", v.integer));
  return type_error(v, "an integer");
}

Result<std::uint32_t> u32(const StrictJson& v) {
  if (v.type == StrictJson::Type::Unsigned) {
    // Checked before the cast, which would otherwise wrap 4294967296 to 0.
    if (v.unsigned_integer > std::numeric_limits<std::uint32_t>::max())
      return Error(fmt::format("invalid value: integer `{}`, expected u32", v.unsigned_integer));
    return static_cast<std::uint32_t>(v.unsigned_integer);
  }
  if (is_negative_zero(v)) return 0;
  if (v.type == StrictJson::Type::Integer)
    return Error(fmt::format("invalid value: integer `{}`, expected u32", v.integer));
  return type_error(v, "u32");
}

Result<std::int64_t> i64(const StrictJson& v) {
  // Covers "-0" too, whose stored integer is already 0.
  if (v.type == StrictJson::Type::Integer) return v.integer;
  if (v.type == StrictJson::Type::Unsigned) {
    // The unsigned range reaches twice as far, so values from 9223372036854775808 up are refused
    // instead of turning negative.
    if (v.unsigned_integer > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return Error(fmt::format("invalid value: integer `{}`, expected i64", v.unsigned_integer));
    return static_cast<std::int64_t>(v.unsigned_integer);
  }
  return type_error(v, "i64");
}

}  // namespace strict_json
}  // namespace quorvik
