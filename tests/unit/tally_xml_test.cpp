#include "tally/tally_xml.h"
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quorvik;
using namespace quorvik::tally_xml;

namespace {

// The events of a document as short strings ("<A", "/A", "<A/", "'text'"), or the error.
std::string events_of(std::string_view doc) {
  PullReader r(doc);
  std::string out;
  while (true) {
    auto ev = r.next();
    if (!ev.ok()) return out + "ERROR";
    switch (ev->kind) {
      case EventKind::Start: out += "<" + std::string(ev->name) + " "; break;
      case EventKind::End: out += "/" + std::string(ev->name) + " "; break;
      case EventKind::Empty: out += "<" + std::string(ev->name) + "/ "; break;
      case EventKind::Text: out += "'" + std::string(ev->text) + "' "; break;
      case EventKind::Eof: return out + "EOF";
    }
  }
}

TEST(TallyXmlReader, EventsOfWellFormedDocuments) {
  struct Case { std::string doc, events; };
  const std::vector<Case> cases = {
      {"", "EOF"},
      {"   \n\t ", "EOF"},
      {"<A> x &amp; y </A>", "<A 'x &amp; y' /A EOF"},
      {"<A>\n  <B/>\n  <C k='v'/>\n</A>", "<A <B/ <C/ /A EOF"},
      // Declaration, comments, CDATA, processing instructions and DOCTYPE make no event;
      // a CDATA section ends a text, while a text goes on across a comment or a
      // processing instruction (unescape leaves them out).
      {"<?xml version=\"1.0\"?><!DOCTYPE E [ <!ENTITY x \"]>\"> ]><E>a<!-- c -->b<![CDATA[<z>]]>c<?pi x?></E>",
       "<E 'a<!-- c -->b' 'c' /E EOF"},
      {"<A>a <!-- c --> <?p x?> b <!-- d --> </A>", "<A 'a <!-- c --> <?p x?> b' /A EOF"},
      {"<A> <!-- c --> <?p?> </A><B><!--x-->y</B>", "<A /A <B 'y' /B EOF"},
      // What a comment or processing instruction of the internal subset says opens no
      // literal and closes nothing.
      {"<!DOCTYPE ENVELOPE [ <!-- Tally's export --> <!ELEMENT ENVELOPE ANY> <?pi don't ]>?> ]><ENVELOPE>x</ENVELOPE>",
       "<ENVELOPE 'x' /ENVELOPE EOF"},
      {"<!DOCTYPE E SYSTEM \"a'<!--b\" [ <!ENTITY q \"<!--\"> ]><E/>", "<E/ EOF"},
      // A leading byte-order mark is no text; one inside a text is a character of it.
      {"\xEF\xBB\xBF<A>x</A>", "<A 'x' /A EOF"},
      {"\xEF\xBB\xBF  \n<A/>", "<A/ EOF"},
      {"<A>\xEF\xBB\xBFx</A>", "<A '\xEF\xBB\xBFx' /A EOF"},
      // '>' inside a quoted attribute does not end the tag.
      {"<A t=\"a>b\">x</A>", "<A 'x' /A EOF"},
      {"<x:A><x:B>1</x:B></x:A  >", "<x:A <x:B '1' /x:B /x:A EOF"},
      // Text after the root and a second root are accepted.
      {"<A/>tail<B></B>", "<A/ 'tail' <B /B EOF"},
      // Entities are left for the caller: an undefined one is no reader error.
      {"<A>&nbsp;&#4;</A>", "<A '&nbsp;&#4;' /A EOF"},
  };
  for (const auto& c : cases) EXPECT_EQ(events_of(c.doc), c.events) << c.doc;
}

TEST(TallyXmlReader, MalformedDocumentsFail) {
  const std::vector<std::string> docs = {
      "<A><B></A></B>",      // mismatched
      "<A>text",             // still open at the end
      "</A>",                // end without a start
      "<A",                  // unclosed tag
      "<A t=\"x></A>",       // quote never closed
      "<A><!-- never closed</A>",
      "<A>text<!-- never closed</A>",
      "<A>text<?pi never closed</A>",
      "<!DOCTYPE E [ <!-- never closed ]><E/>",
      "<A><![CDATA[ never</A>",
      "<?xml version=\"1.0\"",
      "<!DOCTYPE E [ <!ELEMENT E ANY> ",
      "<!BOGUS>",
      "< A></A>",            // no name
      "<A></ >",
      "<a></A>",             // names are compared exactly
  };
  for (const auto& d : docs) {
    EXPECT_TRUE(events_of(d).ends_with("ERROR")) << d << ": " << events_of(d);
  }
  PullReader r("<A></B>");
  ASSERT_TRUE(r.next().ok());
  auto err = r.next();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message, "XML error at byte 3: end tag </B> does not match start tag <A>");
  // The reader stays failed.
  EXPECT_FALSE(r.next().ok());
}

TEST(TallyXmlReader, Unescape) {
  struct Case { std::string raw; std::optional<std::string> out; };
  std::vector<Case> cases = {
      {"plain", "plain"},
      {"&lt;&gt;&amp;&apos;&quot;", "<>&'\""},
      {"&#4; Primary", "\x04 Primary"},
      {"&#x20AC;&#8364;", "\u20AC\u20AC"},
      {"&#x1F600;", "\U0001F600"},
      {"&amp;amp;", "&amp;"},
      {"&nbsp;", std::nullopt},        // undefined entity
      {"a & b", std::nullopt},         // no ';'
      {"&#0;", std::nullopt},
      {"&#xD800;", std::nullopt},      // surrogate
      {"&#x110000;", std::nullopt},
      {"&#99999999999;", std::nullopt},
      {"&#;", std::nullopt},
      {"&#x;", std::nullopt},
      {"&#X41;", std::nullopt},        // only a lower-case x
      {"&#12a;", std::nullopt},
      {"&;", std::nullopt},
  };
  // The comments and processing instructions the reader joined a text across are left
  // out; in an attribute value, or as a lone '<' that the reader never gives, they are text.
  const std::vector<Case> in_text = {
      {"a<!-- & -->b", "ab"},
      {"a <?pi &bogus;?> &amp; <!---->b", "a  & b"},
      {"a<b", "a<b"},
  };
  cases.insert(cases.end(), in_text.begin(), in_text.end());
  EXPECT_EQ(*unescape("a<!--x-->b", Normalize::Attribute), "a<!--x-->b");
  for (const auto& c : cases) {
    auto r = unescape(c.raw);
    if (c.out) {
      ASSERT_TRUE(r.ok()) << c.raw << ": " << r.error().message;
      EXPECT_EQ(*r, *c.out) << c.raw;
    } else {
      EXPECT_FALSE(r.ok()) << c.raw;
    }
  }
}

// Line ends as an XML reader normalizes them: in a text CR LF and a lone CR are one LF,
// in an attribute value TAB, LF, CR and CR LF are one space; a character reference is
// what it names, whatever the character.
TEST(TallyXmlReader, WhiteSpaceNormalization) {
  struct Case { std::string raw; Normalize as; std::string out; };
  const std::vector<Case> cases = {
      {"a\r\nb\rc\nd\r\r\ne\r", Normalize::Text, "a\nb\nc\nd\n\ne\n"},
      {"tab\tstays", Normalize::Text, "tab\tstays"},
      {"x&#13;&#10;y\r&#10;z", Normalize::Text, "x\r\ny\n\nz"},
      {"\xFF\r\n\xE2\x82", Normalize::Text, "\uFFFD\n\uFFFD"},
      {"a\tb\nc\rd\r\ne  f", Normalize::Attribute, "a b c d e  f"},
      {"\r\n\r\n", Normalize::Attribute, "  "},
      {"&#9;&#10;&#13;&amp;\t", Normalize::Attribute, "\t\n\r& "},
  };
  for (const auto& c : cases) {
    auto r = unescape(c.raw, c.as);
    ASSERT_TRUE(r.ok()) << c.raw << ": " << r.error().message;
    EXPECT_EQ(*r, c.out) << c.raw;
  }
  const std::string tag = " NAME=\"A\r\n\tB\"";
  EXPECT_EQ(*attribute_value(PullReader(tag), tag, "NAME"), std::optional<std::string>("A  B"));
}

// Bytes that are not UTF-8, kept: the text reads as the replaced one once replaced, also
// where a sequence left open before a joined comment would be completed after it.
TEST(TallyXmlReader, InvalidBytesKept) {
  struct Case { std::string raw; std::string kept; };
  const std::vector<Case> cases = {
      {"\xFF&amp;\xE2\x82 \xC3\xA9", "\xFF&\xE2\x82 \xC3\xA9"},
      {"\xE2\x82<!-- c -->\xAC", "\uFFFD\xAC"},
      {"\xE2\x82\xAC<!---->\x82", "\u20AC\x82"},
      {"\xF0\x9F<?p?>\x98\x80", "\uFFFD\x98\x80"},
      {"\xE2\x82&#x41;\r\n\xAC", "\xE2\x82" "A\n\xAC"},
  };
  for (const auto& c : cases) {
    auto kept = unescape(c.raw, Normalize::Text, Invalid::Keep);
    ASSERT_TRUE(kept.ok()) << c.raw;
    EXPECT_EQ(*kept, c.kept) << c.raw;
    EXPECT_EQ(lossy_utf8(*kept), *unescape(c.raw)) << c.raw;
  }
}

// Nesting and the length of a name are bounded: at the bound the document reads, one past
// it fails with a reason and nothing more is read. A text or an attribute value is bounded
// only where a caller keeps it (check_kept), so the reader reads one of any length.
TEST(TallyXmlReader, BoundsOnNestingAndLengths) {
  auto nested = [](size_t depth) {
    std::string doc;
    for (size_t i = 0; i < depth; ++i) doc += "<E>";
    for (size_t i = 0; i < depth; ++i) doc += "</E>";
    return doc;
  };
  const std::string longest(MAX_TEXT_BYTES, 'x');
  const std::string too_long = longest + "x";
  struct Case { std::string doc; std::string error; };  // error empty: reads to the end
  const std::vector<Case> cases = {
      {nested(MAX_DEPTH), ""},
      {nested(MAX_DEPTH + 1), "elements nested deeper than 256 levels"},
      // Self-closed elements open nothing.
      {nested(MAX_DEPTH - 1) + "<E/>" , ""},
      {"<A>  " + longest + "\n</A>", ""},
      {"<A>" + too_long + too_long + "</A>", ""},
      {"<A>" + std::string(MAX_TEXT_BYTES * 2, ' ') + "</A>", ""},
      {"<A k=\"" + longest + "\"/>", ""},
      {"<A k='" + too_long + too_long + "'/>", ""},
      {"<A " + too_long + "=\"v\"/>", "name longer than 1 MiB"},
      {"<" + too_long + "/>", "name longer than 1 MiB"},
      {"<A></" + too_long + ">", "name longer than 1 MiB"},
  };
  for (const auto& c : cases) {
    PullReader r(c.doc);
    std::string error;
    for (;;) {
      auto ev = r.next();
      if (!ev.ok()) {
        error = ev.error().message;
        break;
      }
      if (ev->kind == EventKind::Eof) break;
    }
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.doc.substr(0, 40);
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.doc.substr(0, 40) << ": " << error;
      EXPECT_TRUE(error.starts_with("XML error at byte ")) << error;
    }
  }
  // What a caller keeps is refused past the bound, with where it stands.
  const std::string doc = "<A>" + too_long + "</A>";
  PullReader r(doc);
  EXPECT_TRUE(r.check_kept(std::string_view(doc).substr(3, MAX_TEXT_BYTES), "text").ok());
  auto refused = r.check_kept(std::string_view(doc).substr(3, MAX_TEXT_BYTES + 1), "text");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "XML error at byte 3: text longer than 1 MiB");
}

TEST(TallyXmlReader, AttributesSkipWhatCannotBeRead) {
  auto attrs = read_attributes(R"( A="1" B C=3 D = '4' E="5" A="again" F="x>y" G="never)");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& a : attrs) got.emplace_back(a.name, a.raw_value);
  std::vector<std::pair<std::string, std::string>> want = {{"A", "1"}, {"D", "4"}, {"E", "5"}, {"F", "x>y"}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(read_attributes("").empty());
  EXPECT_TRUE(read_attributes("   ").empty());
}

// A hostile reply of one tag with MiBs of attributes is read in linear time.
TEST(TallyXmlReader, ATagOfMebibytesOfAttributes) {
  for (size_t count : {size_t{100000}, size_t{300000}}) {  // about 1.3 and 4 MiB
    std::string raw;
    raw.reserve(count * 14);
    for (size_t i = 0; i < count; ++i) raw += " A" + std::to_string(i) + "=\"v\"";
    raw += " A0=\"repeat\" LAST='end'";
    auto attrs = read_attributes(raw);
    ASSERT_EQ(attrs.size(), count + 1);
    EXPECT_EQ(attrs.front().name, "A0");
    EXPECT_EQ(attrs.front().raw_value, "v");
    EXPECT_EQ(attrs.back().name, "LAST");
    EXPECT_EQ(attrs.back().raw_value, "end");
  }
  // Also when every attribute has one name: the first stays.
  std::string same;
  for (int i = 0; i < 300000; ++i) same += " N=\"" + std::to_string(i) + "\"";
  auto attrs = read_attributes(same);
  ASSERT_EQ(attrs.size(), 1u);
  EXPECT_EQ(attrs[0].raw_value, "0");
}

TEST(TallyXmlReader, NameNormalisationAndWhiteSpace) {
  EXPECT_EQ(normalize_name("ledger"), "LEDGER");
  EXPECT_EQ(normalize_name("x:Ledger"), "LEDGER");
  EXPECT_EQ(normalize_name("a:b:name.list"), "NAME.LIST");
  EXPECT_EQ(normalize_name("stra\xc3\x9f" "e"), "STRASSE");
  EXPECT_EQ(normalize_name("na\xffme"), "NA\xEF\xBF\xBDME");

  EXPECT_EQ(trim_unicode_white_space(" \t\u00A0\u3000x y\u2028\n"), "x y");
  EXPECT_EQ(trim_unicode_white_space("\x04 x"), "\x04 x");  // a control character is no space
  EXPECT_EQ(trim_unicode_white_space("\u200Bx"), "\u200Bx");  // zero width space is not White_Space
  EXPECT_EQ(trim_unicode_white_space("\u0085x\u000B"), "x");
  EXPECT_EQ(trim_unicode_white_space("   "), "");
}

}  // namespace
