/*
 * Pins down how reply bodies become typed records and how strict the JSON reader beneath them is.
 * The record tests feed whole bodies to the read functions and check both the values and the
 * refusals; a record may arrive as an object with named keys or as an array in field order. The
 * StrictJson tests then go one level down: they compare the strict parser with the library's
 * parser text by text, and check the typed readers that turn a parsed value into an integer, a
 * flag or a text without converting between kinds.
 */
#include "api/api_records.h"
#include "util/json.h"
#include "util/strict_json.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace quorvik;

namespace {

// Holds the three required keys only. The cases below build on it by adding bytes before or after.
const std::string HEALTH = R"({"status":"ok","tenant_id":"t1","tenant_name":"Acme"})";
// The smallest extraction body that is accepted: four keys, with an empty field list.
const std::string EXTRACTION_MIN =
    R"({"status":"draft_created","documentId":"d1","fields":[],"overall_confidence":0.9})";

// The box is pasted in as raw JSON, so a caller can pass an object, an array or null. It must be
// valid JSON itself, or the whole body fails for that reason and not for the rule under test.
std::string field_with(const std::string& box) {
  return R"({"status":"s","documentId":"d","fields":[{"field_name":"total","value":"10","confidence":1,)"
         R"("is_critical":true,"is_editable":false,"bounding_box":)" +
         box + R"(}],"overall_confidence":1})";
}

}  // namespace

TEST(ReplyRecords, HealthBodies) {
  struct Case {
    std::string body;
    bool ok;
  };
  // An object may leave out its optional keys, but an array must fill all five positions, with
  // null for an absent value: four or six elements are refused. The NUL case gives its length, 8,
  // because a string built from a plain C literal would end at the NUL and test nothing.
  const Case cases[] = {
      {HEALTH, true},
      {HEALTH + "\n \t\r\n", true},
      {" \n" + HEALTH, true},
      {R"({"status":"ok","tenant_id":"t1"})", false},                                      // no tenant_name
      {R"({"status":"ok","tenant_id":null,"tenant_name":"A"})", false},                    // null text
      {R"({"status":"ok","tenant_id":1,"tenant_name":"A"})", false},                       // number for text
      {R"({"status":"ok","tenant_id":"t","tenant_name":"A","status":"ok"})", false},       // named key twice
      {R"({"status":"ok","tenant_id":"t","tenant_name":"A","plan_tier":null,"plan_tier":null})", false},
      {R"({"status":"ok","tenant_id":"t","tenant_name":"A","x":1,"x":{"deep":[[{"y":[]}]]}})", true},  // extra key
      {R"({"Status":"ok","tenant_id":"t","tenant_name":"A"})", false},                     // key case counts
      {"\xEF\xBB\xBF" + HEALTH, false},                                                    // byte order mark
      {HEALTH + "x", false},
      {HEALTH + std::string("\0{\"x\":1}", 8), false},                                     // NUL, then more
      {HEALTH + HEALTH, false},
      {"", false},
      {"  \n", false},
      {R"(["ok","t1","Acme",null,null])", true},
      {R"(["ok","t1","Acme",null])", false},
      {R"(["ok","t1","Acme",null,null,null])", false},
      {R"("ok")", false},
      {"null", false},
      // A number beyond a double's range is skipped where nobody reads it.
      {R"({"status":"ok","tenant_id":"t1","tenant_name":"A","build":1e999})", true},
      {R"({"status":"ok","tenant_id":"t1","tenant_name":"A","version":1e999})", false},    // read: not a text
      {R"({"status":"ok","x":[-1e9999,{"y":123456789e999999999999}],"tenant_id":"t1","tenant_name":"A"})", true},
      {R"({"status":"ok","tenant_id":"t1","tenant_name":"A","v":1e-9999,"w":-0})", true},
      {R"({"status":"ok","tenant_id":"t1","tenant_name":"A","version":1e99x})", false},
      {R"({"status":"ok","tenant_id":"t1","tenant_name":"\ud800"})", false},               // lone surrogate
      {"{\"status\":\"ok\",\"tenant_id\":\"t1\",\"tenant_name\":\"\xff\"}", false},        // invalid UTF-8
  };
  for (auto& c : cases) {
    auto r = read_health_response(c.body);
    EXPECT_EQ(r.ok(), c.ok) << c.body;
    if (!r.ok()) {
      // Each refusal gives the same fixed text, whatever was wrong with the body, so callers can't
      // tell the causes apart by message.
      EXPECT_EQ(r.error().message, "error decoding response body") << c.body;
    }
  }
  // The keys come in another order and plan_tier is null, which reads the same as a missing key.
  auto h = read_health_response(R"({"tenant_name":"Acme","plan_tier":null,"tenant_id":"t1","status":"ok"})");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, (HealthResponse{"ok", "t1", "Acme", std::nullopt, std::nullopt}));
  auto with_tier = read_health_response(R"({"status":"","tenant_id":"t","tenant_name":"A","plan_tier":""})");
  ASSERT_TRUE(with_tier.ok());
  EXPECT_EQ(with_tier->plan_tier, "");  // an empty text is not an absent one
}

TEST(ReplyRecords, EntityList) {
  auto empty = read_entity_list("[]");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // One list may mix both forms. The array gives id, name, code, currency and active flag by
  // position, and here entity_code has a value where the object has null.
  auto two = read_entity_list(
      R"([{"id":"e1","entity_name":"A","entity_code":null,"currency":"INR","is_active":true},)"
      R"(["e2","B","B01","USD",false]])");
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0], (EntityResponse{"e1", "A", std::nullopt, "INR", true}));
  EXPECT_EQ((*two)[1], (EntityResponse{"e2", "B", "B01", "USD", false}));

  // The flag must be a JSON boolean: neither 1 nor "true" is converted. The last array leaves out
  // the optional code, which is allowed in an object but shifts the positions in an array.
  for (const char* bad : {
           R"({"entities":[]})",
           R"([{"id":"e1","entity_name":"A","currency":"INR"}])",
           R"([{"id":"e1","entity_name":"A","currency":"INR","is_active":1}])",
           R"([{"id":"e1","entity_name":"A","currency":"INR","is_active":"true"}])",
           R"([["e2","B","USD",false]])",
           "null",
       })
    EXPECT_FALSE(read_entity_list(bad).ok()) << bad;
}

// A confidence may be written as an integer, a fraction or with an exponent, but not as a string.
// Its range is not checked: -3 comes through as -3.0, so code that uses the value can't assume 0
// to 1.
TEST(ReplyRecords, ClassificationNumbers) {
  auto one = read_classification_response(R"({"document_type":"receipt","confidence":1})");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->confidence, 1.0);
  auto out_of_range = read_classification_response(R"(["x",-3])");
  ASSERT_TRUE(out_of_range.ok());
  EXPECT_EQ(out_of_range->confidence, -3.0);
  EXPECT_EQ(read_classification_response(R"({"document_type":"x","confidence":1.7e0})")->confidence, 1.7);
  EXPECT_FALSE(read_classification_response(R"({"document_type":"x","confidence":"0.9"})").ok());
  EXPECT_FALSE(read_classification_response(R"(["x"])").ok());
}

TEST(ReplyRecords, ExtractionRules) {
  auto min = read_extraction_response(EXTRACTION_MIN);
  ASSERT_TRUE(min.ok());
  EXPECT_EQ(min->status, "draft_created");
  EXPECT_EQ(min->document_id, "d1");
  EXPECT_FALSE(min->ap_invoice_id);
  EXPECT_FALSE(min->amount);
  // A flag that is absent reads as false. An explicit null for it is refused, as one of the bodies
  // below shows, unlike the optional texts and numbers.
  EXPECT_FALSE(min->is_gst_mismatch);
  EXPECT_FALSE(min->is_period_locked);

  auto full = read_extraction_response(
      R"({"status":"draft_created","documentId":"d1","apInvoiceId":"inv/1","fields":[],"overall_confidence":0.5,)"
      R"("vendor_name":"V","amount":-12.5,"invoice_date":"2024-01-01","invoice_number":"N1","gst_number":"G",)"
      R"("is_gst_mismatch":true,"is_period_locked":true})");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->ap_invoice_id, "inv/1");
  EXPECT_EQ(full->amount, -12.5);
  EXPECT_TRUE(full->is_gst_mismatch && full->is_period_locked);

  // The array form may stop early here, unlike the health record's. Nine elements are enough, and
  // the missing tail takes its defaults: no gst_number and a false flag. Eight are refused, and so
  // are thirteen.
  auto nine = read_extraction_response(R"(["s","d",null,[],0.5,null,null,null,null])");
  ASSERT_TRUE(nine.ok());
  EXPECT_FALSE(nine->gst_number);
  EXPECT_FALSE(nine->is_gst_mismatch);

  // 4294967295 is the largest value of a 32-bit unsigned integer; the refused list below holds the
  // next one up, 4294967296.
  auto boxed = read_extraction_response(field_with(R"({"page":4294967295,"x":0,"y":0.5,"width":1,"height":2})"));
  ASSERT_TRUE(boxed.ok());
  ASSERT_EQ(boxed->fields.size(), 1u);
  EXPECT_EQ(boxed->fields[0].bounding_box->page, 4294967295u);
  // "-0" is the integer 0.
  auto zero = read_extraction_response(field_with(R"({"page":-0,"x":0,"y":0,"width":1,"height":1})"));
  // The assertion must come before the dereference below, which has no value to read if the body
  // was refused.
  ASSERT_TRUE(zero.ok()) << zero.error().message;
  EXPECT_EQ(zero->fields[0].bounding_box->page, 0u);
  // A null box leaves the optional empty and does not spoil the field around it.
  EXPECT_FALSE(read_extraction_response(field_with("null"))->fields[0].bounding_box);
  EXPECT_TRUE(read_extraction_response(field_with("[1,0,0,1,1]")).ok());

  // Besides missing keys and wrong kinds, this covers the page number: 1.0 and 1e0 equal 1 in
  // value but are written as floats, so they are refused like -1. A four-element box is refused
  // too, since the array form needs page, x, y, width and height.
  const std::string refused[] = {
      R"({"status":"s","document_id":"d1","fields":[],"overall_confidence":0.9})",  // snake-case documentId
      R"({"status":"s","documentId":"d1","fields":null,"overall_confidence":0.9})",
      R"({"status":"s","documentId":"d1","overall_confidence":0.9})",
      R"({"status":"s","documentId":"d1","fields":[],"overall_confidence":0.9,"is_gst_mismatch":null})",
      R"({"status":"s","documentId":"d1","fields":[],"overall_confidence":0.9,"amount":"12"})",
      R"(["s","d",null,[],0.5,null,null,null])",
      R"(["s","d",null,[],0.5,null,null,null,null,null,false,false,1])",
      R"({"status":"s","documentId":"d","fields":[{"field_name":"a","value":10,"confidence":1,"is_critical":true,"is_editable":true}],"overall_confidence":1})",
      field_with(R"({"page":1.0,"x":0,"y":0,"width":1,"height":1})"),
      field_with(R"({"page":-1,"x":0,"y":0,"width":1,"height":1})"),
      field_with(R"({"page":4294967296,"x":0,"y":0,"width":1,"height":1})"),
      field_with(R"({"page":1e0,"x":0,"y":0,"width":1,"height":1})"),
      field_with("[1,0,0,1]"),
  };
  for (auto& body : refused) EXPECT_FALSE(read_extraction_response(body).ok()) << body;

  // Where the record reads a number, one beyond a double's range is refused; skipped
  // beside it, it is not.
  EXPECT_FALSE(read_extraction_response(
                   R"({"status":"s","documentId":"d1","fields":[],"overall_confidence":1e9999})").ok());
  // The negative side overflows as well: -1e400 is refused, not read as minus infinity.
  EXPECT_FALSE(read_extraction_response(
                   R"({"status":"s","documentId":"d1","fields":[],"overall_confidence":-1e400})").ok());
  auto skipped = read_extraction_response(
      R"({"status":"s","documentId":"d1","fields":[],"overall_confidence":0.5,"raw":{"score":1e9999}})");
  // The huge score sits under "raw", a key the record doesn't know, so it is stepped over and the
  // known confidence still reads as 0.5.
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(skipped->overall_confidence, 0.5);
}

TEST(ReplyRecords, PostEntry) {
  // entryId alone is enough. The keys are camel case, and in the array form the identifier comes
  // first and the URL second.
  auto only_id = read_post_entry_response(R"({"entryId":"je-1"})");
  ASSERT_TRUE(only_id.ok());
  EXPECT_EQ(*only_id, (PostEntryResponse{"je-1", std::nullopt}));
  EXPECT_EQ(read_post_entry_response(R"(["je-1","https://x/je-1"])")->entry_url, "https://x/je-1");
  EXPECT_FALSE(read_post_entry_response(R"({"entryUrl":"u"})").ok());
  // An empty array has no first element to fill the required identifier.
  EXPECT_FALSE(read_post_entry_response("[]").ok());
}

// The JSON library stops reading at a NUL byte; both readers refuse what follows it.
TEST(StrictJson, TextAfterANulIsRefusedByBothReaders) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the NUL, which a plain literal would lose. In "{}\0"
  // nothing follows the NUL and in the last text only a space does, so the NUL itself is what gets
  // refused.
  for (const std::string& text : {"1\0x"s, "[1]\0]"s, "{}\0"s, "\"a\" \0 "s}) {
    auto strict = parse_strict_json(text);
    ASSERT_FALSE(strict.ok()) << text;
    EXPECT_NE(strict.error().message.find("unexpected NUL byte"), std::string::npos) << strict.error().message;
    auto plain = parse_json(text);
    ASSERT_FALSE(plain.ok()) << text;
    EXPECT_NE(plain.error().message.find("unexpected NUL byte"), std::string::npos) << plain.error().message;
  }
  // A NUL inside the value stays the library's own error; an escaped one is text.
  EXPECT_FALSE(parse_strict_json("[1\0]"s).ok());
  // The raw NUL stands inside a string here. Only failure is checked, since the wording belongs to
  // the library.
  EXPECT_FALSE(parse_json("\"a\0b\""s).ok());
  // The comparison needs the s suffix too: the decoded text is three bytes long with the NUL in
  // the middle.
  EXPECT_EQ(parse_strict_json(R"("a\u0000b")")->string, "a\0b"s);
  EXPECT_EQ(*parse_json(R"("a\u0000b")"), Json("a\0b"s));
}

// The strict reader accepts exactly the texts the library's reader accepts (a whole tree
// refuses a number beyond a double's range, as the library does).
TEST(StrictJson, AcceptsWhatTheLibraryAccepts) {
  using namespace std::string_literals;
  // The list covers number forms and limits, misplaced commas and colons, literals, escapes and
  // surrogate pairs, UTF-8 validity, and white space around the value. "a\x7F" is split from "b"
  // because b is a hex digit and would otherwise be taken into the escape.
  const std::vector<std::string> texts = {
      "0", "-0", "1.5", "-1.5e-3", "1E+2", "1e400", "-1e400", "1e-400", "18446744073709551615",
      "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "01", "-", "1.", ".5", "+1",
      "1e", "1e+", "0x10", "-01", "1.e5", "[1,]", "[,1]", "{,}", "{\"a\"}", "{\"a\":}", "{\"a\" 1}",
      "{\"a\":1,}", "{1:1}", "[1 2]", "[[]]", "{\"a\":{\"b\":[]}}", "true", "tru", "truex", "nul", "null",
      "[true,false,null]", "\"\"", "\"\\u0041\\u00e9\\u20AC\\ud83d\\ude00\"", "\"\\ud83d\"",
      "\"\\ude00\"", "\"\\ud83d\\u0041\"", "\"\\u12\"", "\"\\u12G4\"", "\"\\x\"", "\"\\/\\b\\f\\n\\r\\t\"",
      "\"a\tb\"", "\"a\x7F" "b\"", "\"\xC3\xA9\"", "\"\xC3\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"",
      "\"\xE0\x80\x80\"", "\"unterminated", "\"a\\\"", "[\"a\\\\\"]", " [ 1 , { \"k\" : [ ] } ] \r\n\t",
      "\f1", "1 \f", "[1]x", "[1][2]", "", " ", "\"a\"\0"s, "[\"a\0b\"]"s,
  };
  for (const auto& text : texts) {
    auto strict = parse_strict_json(text);
    auto plain = parse_json(text);
    // Only agreement is tested: the expected verdict for a text is whatever the library says. A
    // text that both readers wrongly took or refused would pass here, so firm expectations follow
    // below.
    EXPECT_EQ(strict.ok(), plain.ok()) << text << ": " << (strict ? "" : strict.error().message);
  }
  // Values as written: integers keep their sign's form, and a string is decoded.
  EXPECT_EQ(parse_strict_json("-0")->type, StrictJson::Type::Integer);
  // This is 2^64 - 1, the last integer that fits 64 unsigned bits. One more and the value is kept
  // as a Float rather than refused.
  EXPECT_EQ(parse_strict_json("18446744073709551615")->unsigned_integer, 18446744073709551615u);
  EXPECT_EQ(parse_strict_json("18446744073709551616")->type, StrictJson::Type::Float);
  // Too small a number rounds to zero, while too large a number is an error, as the 1e400 check
  // shows.
  EXPECT_EQ(parse_strict_json("1e-400")->number, 0.0);
  EXPECT_EQ(parse_strict_json(R"("\ud83d\ude00\u00e9\n")")->string, "\U0001F600\u00E9\n");
  EXPECT_EQ(parse_strict_json("1e400").error().message, "number out of range");
}

TEST(StrictJson, TypedReadersRefuseConversions) {
  // Dereferences the parse result unchecked, so pass it valid JSON only. A text meant to be
  // refused by the parser belongs in the tests above.
  auto v = [](const char* text) { return *parse_strict_json(text); };
  // The integer readers go by how a number is written as well as by its value: "50" in quotes and
  // 50.5 are refused. -0 is accepted even by the unsigned readers, because its value is 0 and
  // nothing is lost.
  EXPECT_EQ(*strict_json::u32(v("50")), 50u);
  EXPECT_FALSE(strict_json::u32(v("\"50\"")).ok());
  EXPECT_FALSE(strict_json::u32(v("50.5")).ok());
  EXPECT_FALSE(strict_json::u32(v("-1")).ok());
  EXPECT_EQ(*strict_json::u32(v("-0")), 0u);
  EXPECT_EQ(*strict_json::u64(v("-0")), 0u);
  EXPECT_EQ(*strict_json::i64(v("-0")), 0);
  EXPECT_FALSE(strict_json::u64(v("-1")).ok());
  // 2^32 fits in 64 bits but not in 32, so the limit checked is that of the type asked for.
  EXPECT_FALSE(strict_json::u32(v("4294967296")).ok());
  EXPECT_FALSE(strict_json::u32(v("18446744073709551616")).ok());  // beyond 64 bits
  EXPECT_FALSE(strict_json::boolean(v("0")).ok());
  EXPECT_EQ(*strict_json::i64(v("-7")), -7);
  EXPECT_EQ(*strict_json::text(v(R"("a\u00e9")")), "a\xC3\xA9");

  // The same rules hold for a value that nlohmann already parsed.
  auto from = strict_json_from(Json::parse(R"({"page":2,"n":2.0,"neg":-2})"));
  // The fields are found by their place in this list of names, not by their place in the JSON:
  // at(0) is "page", at(1) is "n" and at(2) is "neg".
  auto f = RecordFields::read(from, {"page", "n", "neg"});
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*strict_json::u32(*f->at(0)), 2u);
  // The 2.0 stays a float after the library's parser, so going through the other type does not
  // turn it into an integer.
  EXPECT_FALSE(strict_json::u32(*f->at(1)).ok());
  EXPECT_FALSE(strict_json::u32(*f->at(2)).ok());

  // A repeated key is refused when the record asks for it. The health cases above show that a key
  // nobody asks for may repeat.
  auto dup = RecordFields::read(v(R"({"a":1,"a":2})"), {"a"});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message, "duplicate field `a`");

  // Builds nested empty arrays one level beyond the limit. Together with the second string it
  // fixes the edge: JSON_MAX_DEPTH levels are accepted and one more is not.
  std::string deep(JSON_MAX_DEPTH + 1, '[');
  deep += std::string(JSON_MAX_DEPTH + 1, ']');
  EXPECT_FALSE(parse_strict_json(deep).ok());
  std::string ok_depth(JSON_MAX_DEPTH, '[');
  ok_depth += std::string(JSON_MAX_DEPTH, ']');
  EXPECT_TRUE(parse_strict_json(ok_depth).ok());
}
