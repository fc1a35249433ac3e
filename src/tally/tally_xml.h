#pragma once
// A small XML pull reader for the replies of a Tally gateway.
//
// Tally writes things a conforming XML parser refuses: character references to control
// characters ("&#4; Primary" for a top-level group) and, now and then, entities nobody
// defined, and bytes that are not UTF-8. So the reader only splits the document's bytes
// into events and leaves decoding and unescaping to the caller, who decides which texts
// matter: a reply is never copied whole. It never loads a DTD, expands no entity from
// one and touches no network.
//
// Events: start tag, end tag, empty (self-closed) element and text. Text is trimmed of
// XML white space and text that is only white space produces no event. Comments, CDATA
// sections, processing instructions, the XML declaration and document-type declarations
// produce no event; a text goes on across a comment or a processing instruction inside
// it (its event spans them, and unescape leaves them out), and a leading byte-order mark
// is no text. End tags must match their start tags, and an element still open at the end
// of the document is an error (names compared as UTF-8, invalid bytes replaced).
//
// What a reply can make the reader and its callers hold is bounded: elements nested
// deeper than MAX_DEPTH, or a name longer than MAX_TEXT_BYTES, end the reading with an
// error, and so does a text or an attribute value longer than that which a caller keeps
// (check_kept); one that nobody keeps may be of any length, since it is never copied. No
// reply Tally writes comes near either bound.

#include "util/result.h"
#include "util/utf8.h"

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvik::tally_xml {

inline constexpr std::size_t MAX_DEPTH = 256;
inline constexpr std::size_t MAX_TEXT_BYTES = std::size_t{1} << 20;

enum class EventKind { Start, End, Empty, Text, Eof };

struct Event {
  EventKind kind = EventKind::Eof;
  std::string_view name;        // raw tag name (Start, End, Empty)
  std::string_view attributes;  // raw text after the name (Start, Empty)
  std::string_view text;        // raw, still escaped, trimmed (Text); may span comments
};

class PullReader {
 public:
  explicit PullReader(std::string_view document);
  // Over a document the reader may spoil: as it reads on, it hands the pages it has read
  // past back to the system (they read as zeros after), keeping copies of the names of the
  // elements still open, so the document and what a caller copies out of it are not held
  // in full at once. An event's views stay valid until the next call of next().
  struct ReleaseRead {};
  PullReader(std::string& document, ReleaseRead);

  // The next event. After an error or Eof the reader keeps answering the same way.
  Result<Event> next();

  // The bound on a part of the document (a text or an attribute value) that a caller
  // keeps: refused, saying where it stands, when longer than MAX_TEXT_BYTES. `what`
  // names it ("text").
  Result<void> check_kept(std::string_view part, std::string_view what) const;

 private:
  Error fail(size_t at, std::string what);
  Error error_at(size_t at, std::string_view what) const;
  Result<Event> markup();

  void release_read();

  std::string_view doc_;
  size_t pos_ = 0;
  std::vector<std::string_view> open_;
  std::optional<Error> failed_;
  // With ReleaseRead: the document's own bytes, how far they are handed back, and the
  // copies of open elements' names from the part handed back (a deque: no copy moves).
  char* releasable_ = nullptr;
  size_t released_ = 0;
  std::deque<std::string> kept_names_;
};

struct Attribute {
  std::string_view name;       // raw
  std::string_view raw_value;  // between the quotes, still escaped
};

// The attributes of a tag, one at a time and in order, without keeping them. One that
// cannot be read (no '=', no quotes) is skipped and the rest still count; a value without
// its closing quote ends the attributes.
class AttributeReader {
 public:
  explicit AttributeReader(std::string_view raw) : raw_(raw) {}
  // The next attribute whose syntax can be read; repeated names included.
  std::optional<Attribute> next();

 private:
  std::string_view raw_;
  size_t i_ = 0;
};

// The readable attributes of a tag, in order. One that cannot be read (no '=', no
// quotes, no closing quote, a repeated name) is left out and the rest still count.
std::vector<Attribute> read_attributes(std::string_view raw);

// How the raw white space of a value is read, as an XML reader does: in a text, a CR LF
// pair and a lone CR become one LF; in an attribute value, a TAB, LF, CR or CR LF pair
// becomes one space. What a character reference writes (&#13;, &#10;, &#9;) is kept.
enum class Normalize { Text, Attribute };

// What becomes of bytes that are not UTF-8: each invalid sequence is replaced by U+FFFD,
// or kept as the reply's bytes for a text that is replaced when it is written out
// (append_json_string), so that a text never costs more than its bytes in the reply.
// Either way the text reads the same once replaced.
enum class Invalid { Replace, Keep };

// The value of the last readable attribute whose normalized name is `normalized` and
// whose value can be unescaped (a repeated name is not readable), unescaped and normalized
// as an attribute value; nothing when there is none. Only attributes of that name are
// remembered, so a tag of millions of attributes costs no memory. A value of that name
// beyond the reader's bound is refused.
Result<std::optional<std::string>> attribute_value(const PullReader& reader, std::string_view raw,
                                                  std::string_view normalized, Invalid invalid = Invalid::Replace);

// Decodes the bytes as UTF-8, normalizes the line ends and replaces the five predefined
// entities and numeric character references, in one pass straight into the result; in a
// text, the comments and processing instructions the reader joined it across are left
// out. Any other entity, a reference without ';', or a reference to no valid character
// (0, a surrogate, beyond U+10FFFF) is an error.
Result<std::string> unescape(std::string_view raw, Normalize normalize = Normalize::Text,
                             Invalid invalid = Invalid::Replace);
// The errors unescape would give, for a text that is examined but not kept.
Result<void> check_references(std::string_view raw);

// A tag or attribute name for comparison: decoded as UTF-8 (invalid bytes replaced),
// without any namespace prefix (everything up to the last ':'), in upper case.
std::string normalize_name(std::string_view raw);

// Unicode White_Space, as used for trimming values and cleaning amounts.
using quorvik::is_unicode_white_space;
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace quorvik::tally_xml
