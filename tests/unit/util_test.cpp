/*
 * Pins the exact output of small text helpers: timestamps, hashes, base64, UUIDs, UTF-8 handling,
 * JSON and error values. Several tests loop over a local table of inputs and expected results, so
 * a new case is usually one more row. The tests share no state and can run in any order. The JSON
 * string test takes its expected text from json_dump and lossy_utf8, so a change to how invalid
 * bytes are replaced can show up there as well as in the UTF-8 tests.
 */
#include "util/encoding.h"
#include "util/json.h"
#include "util/result.h"
#include "util/time.h"
#include "util/utf8.h"

#include <gtest/gtest.h>

using namespace quorvik;
using namespace std::chrono;

// Fraction digits come in groups of three: none, 3, 6 or 9. That is why 100ms prints as .100 and
// not .1, while 1ns needs all nine digits.
TEST(Rfc3339, FractionUsesFewestExactDigits) {
  auto base = sys_days{year{2026} / 4 / 1} + hours{9} + minutes{30} + seconds{15};
  struct Case { nanoseconds frac; const char* text; };
  const Case cases[] = {
      {0ns, "2026-04-01T09:30:15+00:00"},
      {123ms, "2026-04-01T09:30:15.123+00:00"},
      {100ms, "2026-04-01T09:30:15.100+00:00"},
      {123456us, "2026-04-01T09:30:15.123456+00:00"},
      {1ns, "2026-04-01T09:30:15.000000001+00:00"},
      {999999999ns, "2026-04-01T09:30:15.999999999+00:00"},
  };
  for (auto& c : cases) {
    // The sum counts in nanoseconds, so it is cast to the clock's own tick. The 1ns and
    // 999999999ns rows hold only where that tick is a nanosecond.
    auto t = time_point_cast<system_clock::duration>(base + c.frac);
    EXPECT_EQ(format_rfc3339(t), c.text);
    auto back = parse_rfc3339(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, t);
  }
}

TEST(Rfc3339, ParsesOffsetsAndRefusesGarbage) {
  auto z = parse_rfc3339("2026-04-01T09:30:15.123Z");
  // 15:00:15 at +05:30 is 09:30:15 in UTC, the same instant as the Z form above.
  auto plus = parse_rfc3339("2026-04-01T15:00:15.123+05:30");
  ASSERT_TRUE(z && plus);
  EXPECT_EQ(*z, *plus);
  // Each text breaks one rule: empty, no time, no offset, month 13, a dot without digits, an
  // offset without its colon, and text after the end.
  for (const char* bad : {"", "2026-04-01", "2026-04-01T09:30:15", "2026-13-01T09:30:15Z", "2026-04-01T09:30:15.Z",
                          "2026-04-01T09:30:15+0530", "2026-04-01T09:30:15Zjunk"})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

TEST(Encoding, Sha256HexAndBase64) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  struct Case { const char* plain; const char* b64; };
  // The lengths cover each padding case: one byte left over gives "==", two give "=", and three
  // give none. "foob" starts a second group.
  for (auto c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"}, Case{"foob", "Zm9vYg=="}}) {
    EXPECT_EQ(base64_encode(as_bytes(c.plain)), c.b64);
    EXPECT_EQ(base64_decode(c.b64), std::string(c.plain));
  }
  // Three characters are not a full group of four, and in the next line the padding sits inside
  // the group.
  EXPECT_FALSE(base64_decode("Zm9"));
  EXPECT_FALSE(base64_decode("Z=9v"));
}

TEST(Encoding, UuidV4Shape) {
  auto a = uuid_v4(), b = uuid_v4();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  // Index 19 holds the variant, whose top two bits are 10, which leaves only 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(a[i], '-');
}

TEST(Utf8, ValidationAndLossyConversion) {
  struct Case { std::string in; bool valid; std::string lossy; };
  // A sequence cut short becomes one replacement character, so E2 82 yields one. Bytes that cannot
  // begin or continue a sequence are replaced singly, so the surrogate yields three and the
  // overlong form two.
  const Case cases[] = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"bad\xFF" "end", false, "bad\xEF\xBF\xBD" "end"},
      {"cut\xE2\x82", false, "cut\xEF\xBF\xBD"},
      {"\xE2\x82" "A", false, "\xEF\xBF\xBD" "A"},
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
  };
  for (auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(lossy_utf8(c.in), c.lossy) << c.in;
  }
  // Long ASCII is read a word at a time: a sequence, good or bad, is found at every
  // place in and around the words.
  const std::string ascii(24, 'a');
  // The bound is inclusive so that the last round appends at the end. With 8-byte words, inserting
  // at 6 or 7 puts the three-byte sequence across a word boundary.
  for (size_t at = 0; at <= ascii.size(); ++at) {
    auto with = [&](std::string_view bytes) { return std::string(ascii).insert(at, bytes); };
    EXPECT_TRUE(is_valid_utf8(with("\xE2\x82\xAC"))) << at;
    EXPECT_FALSE(is_valid_utf8(with("\xFF"))) << at;
    EXPECT_FALSE(is_valid_utf8(with("\x80"))) << at;
    EXPECT_FALSE(is_valid_utf8(with("\xE2\x82"))) << at;  // cut short by ASCII or the end
  }
}

TEST(Utf8, StreamedValidationMatchesWholeAcrossChunkBoundaries) {
  std::string s = "ab\xE2\x82\xAC" "cd\xF0\x9F\x98\x80";
  // A cut at 3 splits the euro sign into E2 and 82 AC, so the validator must carry its state
  // between feeds. The first and last cuts feed an empty chunk.
  for (size_t cut = 0; cut <= s.size(); ++cut) {
    Utf8Validator v;
    v.feed(std::string_view(s).substr(0, cut));
    v.feed(std::string_view(s).substr(cut));
    EXPECT_TRUE(v.finish()) << cut;
  }
  Utf8Validator open;
  open.feed("\xE2\x82");
  EXPECT_FALSE(open.finish());
}

TEST(Utf8, CaseAndTrim) {
  EXPECT_EQ(utf8_lower("ÀCME Ltd"), "àcme ltd");
  EXPECT_EQ(utf8_trim("\xC2\xA0 Acme\t\xE3\x80\x80"), "Acme");  // NBSP and ideographic space
  EXPECT_EQ(utf8_trim("\v\xC2\x85 Acme \xC2\x85\v"), "Acme");     // U+000B and U+0085
  EXPECT_EQ(utf8_trim("\xE2\x80\x8B" "Acme"), "\xE2\x80\x8B" "Acme");  // ZERO WIDTH SPACE is not white space
  // Case mapping reads past NUL bytes and keeps them.
  EXPECT_EQ(utf8_upper(std::string("a\0\xC3\xA9\0", 5)), std::string("A\0\xC3\x89\0", 5));
  // The explicit length matters: without it the string would end at the leading NUL and be empty.
  EXPECT_EQ(utf8_lower(std::string("\0X", 2)), std::string("\0x", 2));
}

TEST(Json, NestingDeeperThanTheBoundIsRefusedWithoutQuotingTheInput) {
  auto nest = [](size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += open;
    s += inner;
    for (size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  const std::string deep_error = "nesting deeper than 256 levels";
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // Arrays and objects count towards one depth. JSON_MAX_DEPTH - 1 objects around "[]" just reach
  // the bound, while JSON_MAX_DEPTH objects around "[1]" pass it by one.
  const Case cases[] = {
      {nest(JSON_MAX_DEPTH, "[", "", "]"), ""},
      {nest(JSON_MAX_DEPTH - 1, "{\"k\":", "[]", "}"), ""},
      {nest(JSON_MAX_DEPTH + 1, "[", "", "]"), deep_error},
      {nest(JSON_MAX_DEPTH, "{\"k\":", "[1]", "}"), deep_error},
      {nest(40'000, "[", "", "]"), deep_error},
      {nest(40'000, "[", "", ""), deep_error},  // refused before the parser sees it is cut short
      // Brackets inside strings, escaped quotes among them, are text.
      {"[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]", ""},
      {"{\"secret-key\": ", "parse error at line 1, column 16: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    // Success maps to an empty string, so one comparison covers both accepted and refused rows.
    EXPECT_EQ(r ? std::string() : r.error().message, c.error) << c.text.substr(0, 40);
    if (!r) {
      EXPECT_EQ(r.error().message.find("secret"), std::string::npos);
    }
  }
  EXPECT_EQ(*parse_json(R"({"a":[1,"]"]})"), (Json{{"a", {1, "]"}}}));
}

// The in-place form writes exactly what dumping the value writes, and where the buffer
// has room for the escapes it writes there: no second copy of a large text.
TEST(Json, AStringWrappedInPlaceReadsAsItsDump) {
  // Built in a loop because the text starts with a NUL, which would end a plain literal.
  const std::string every_byte_below_0x80 = [] {
    std::string s;
    for (int c = 0; c < 0x80; ++c) s += static_cast<char>(c);
    return s;
  }();
  const std::string cases[] = {
      "",
      "plain text",
      "File Name,Type\n\"say \"\"hi\"\"\",x\r\n",
      "back\\slash \b\f\t and \x01\x1f\x7f",
      every_byte_below_0x80,
      "\xC3\xA9t\xC3\xA9 \xE2\x82\xB9 \xF0\x9F\x93\x84",
      "\xFF\xFE cut \xC3",  // not UTF-8: replaced as the dump replaces
  };
  for (const auto& text : cases) {
    EXPECT_EQ(wrap_json_string(text, R"({"ok":true,"value":)", "}"),
              R"({"ok":true,"value":)" + json_dump(Json(text)) + "}")
        << json_dump(Json(text));
    // Appended, invalid UTF-8 is replaced as lossy_utf8 replaces it.
    std::string appended = "[";
    append_json_string(appended, text);
    // The expected text is repaired before it is dumped, whereas the wrap check above dumps the
    // raw text. This keeps the two replacement rules tested apart.
    EXPECT_EQ(appended, "[" + json_dump(Json(lossy_utf8(text)))) << json_dump(Json(text));
  }
  // Broken sequences here sit next to valid ones, a quote that needs escaping and the end of the
  // text.
  for (const std::string text : {"\xE2\x82\xAC\xE2\x82 \xF0\x9F\x98\x80\xF0\x9F", "\xED\xA0\x80\xC0\x80\"\xFF"}) {
    std::string appended;
    append_json_string(appended, text);
    EXPECT_EQ(appended, json_dump(Json(lossy_utf8(text))));
  }
  std::string big(1 << 20, 'x');
  // Each newline grows by one byte when escaped. The 10486 of them, two quotes and two brackets
  // bring 1048576 bytes to 1059066.
  for (size_t i = 0; i < big.size(); i += 100) big[i] = '\n';
  const std::string expected = "[" + json_dump(Json(big)) + "]";
  // Reserving may move the text, so it must come before the pointer is taken.
  big.reserve(expected.size());
  const char* buffer = big.data();
  // The move hands over the buffer itself; passing a copy would make the pointer check below fail.
  const std::string wrapped = wrap_json_string(std::move(big), "[", "]");
  EXPECT_EQ(wrapped, expected);
  EXPECT_EQ(wrapped.data(), buffer);
}

TEST(ResultError, FormatShowsOnlyOuterMessage) {
  Error e("Failed to open", Error("disk on fire"));
  EXPECT_EQ(fmt::format("{}", e), "Failed to open");
  EXPECT_EQ(e.full_text(), "Failed to open: disk on fire");
  // An Error converts straight into a failed Result, which then gives the fallback.
  Result<int> r = e;
  EXPECT_FALSE(r);
  EXPECT_EQ(r.value_or(7), 7);
}
