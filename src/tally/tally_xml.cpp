#include "tally/tally_xml.h"

#include "platform/memory.h"
#include "util/utf8.h"

#include <glib.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <unordered_set>

namespace quorvik::tally_xml {
namespace {

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_xml_space(std::string_view s) {
  while (!s.empty() && is_xml_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_xml_space(s.back())) s.remove_suffix(1);
  return s;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (g_ascii_toupper(s[i]) != g_ascii_toupper(prefix[i])) return false;
  }
  return true;
}

// Length of the code point that ends at s[end-1].
size_t last_code_point_length(std::string_view s, size_t end) {
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  size_t len = 0;
  decode_utf8_at(s, start, len);
  return start + len == end ? end - start : 1;
}

// The end of the comment or processing instruction at `at` in `doc`, past its terminator;
// npos when none starts there, or it is not closed. The reader skips these in a document
// type's subset and joins a text across them.
size_t end_of_comment_or_pi(std::string_view doc, size_t at) {
  std::string_view terminator;
  if (doc.substr(at).starts_with("<!--")) terminator = "-->";
  else if (doc.substr(at).starts_with("<?")) terminator = "?>";
  else return std::string_view::npos;
  const size_t end = doc.find(terminator, at + 2);
  return end == std::string_view::npos ? end : end + terminator.size();
}

}  // namespace

PullReader::PullReader(std::string_view document) : doc_(document) {
  // A byte-order mark says how the reply is encoded; it is no part of the text.
  if (doc_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
}

PullReader::PullReader(std::string& document, ReleaseRead) : PullReader(std::string_view(document)) {
  releasable_ = document.data();
}

// Pages are handed back in steps this large: a call per step, and what stays in use past
// the last step is small beside a reply large enough to matter.
constexpr size_t RELEASE_STEP = size_t{8} << 20;

void PullReader::release_read() {
  if (!releasable_ || pos_ - released_ < RELEASE_STEP) return;
  const auto doc_start = reinterpret_cast<std::uintptr_t>(doc_.data());
  for (auto& name : open_) {
    const auto at = reinterpret_cast<std::uintptr_t>(name.data());
    if (at >= doc_start && at < doc_start + doc_.size()) name = kept_names_.emplace_back(name);
  }
  // The page that holds pos_ is only partly read: it goes with a later step.
  released_ = static_cast<size_t>(release_pages(releasable_ + released_, pos_ - released_) - releasable_);
}

Error PullReader::fail(size_t at, std::string what) {
  failed_ = error_at(at, what);
  return *failed_;
}

Error PullReader::error_at(size_t at, std::string_view what) const {
  return Error(fmt::format("XML error at byte {}: {}", at, what));
}

Result<void> PullReader::check_kept(std::string_view part, std::string_view what) const {
  if (part.size() <= MAX_TEXT_BYTES) return ok_result();
  return error_at(static_cast<size_t>(part.data() - doc_.data()),
                  fmt::format("{} longer than {} MiB", what, MAX_TEXT_BYTES >> 20));
}


Result<Event> PullReader::next() {
  if (failed_) return *failed_;
  release_read();
  while (true) {
    if (pos_ >= doc_.size()) {
      if (!open_.empty()) {
        return fail(doc_.size(), fmt::format("unexpected end of document, <{}> is not closed", open_.back()));
      }
      return Event{};
    }
    if (doc_[pos_] == '<') {
      auto ev = markup();
      if (!ev.ok()) return ev;
      if (ev->kind != EventKind::Eof) return ev;
      continue;  // markup that produces no event
    }
    // A text goes on across comments and processing instructions, which are no part of
    // it: the event spans from its first character that is no white space to its last,
    // and unescape leaves out what stands between.
    size_t first = std::string_view::npos, last = 0;
    while (true) {
      size_t end = doc_.find('<', pos_);
      if (end == std::string_view::npos) end = doc_.size();
      auto run = trim_xml_space(doc_.substr(pos_, end - pos_));
      if (!run.empty()) {
        const size_t run_start = static_cast<size_t>(run.data() - doc_.data());
        if (first == std::string_view::npos) first = run_start;
        last = run_start + run.size();
      }
      pos_ = end;
      if (end == doc_.size()) break;
      const size_t past = end_of_comment_or_pi(doc_, end);
      if (past == std::string_view::npos) break;  // other markup, or one not closed: markup() decides
      pos_ = past;
    }
    if (first != std::string_view::npos) {
      Event ev;
      ev.kind = EventKind::Text;
      ev.text = doc_.substr(first, last - first);
      return ev;
    }
  }
}

// Reads the markup at pos_ ('<'). Markup that produces no event answers an Eof event,
// which next() takes as "keep going".
Result<Event> PullReader::markup() {
  const size_t at = pos_;
  std::string_view rest = doc_.substr(pos_);
  auto skip_past = [&](std::string_view terminator, std::string_view what) -> Result<Event> {
    size_t end = doc_.find(terminator, pos_);
    if (end == std::string_view::npos) return fail(at, fmt::format("unclosed {}", what));
    pos_ = end + terminator.size();
    return Event{};
  };

  if (rest.starts_with("<?")) return skip_past("?>", "processing instruction");
  if (rest.starts_with("<!--")) return skip_past("-->", "comment");
  if (rest.starts_with("<![CDATA[")) return skip_past("]]>", "CDATA section");
  if (starts_with_ci(rest, "<!DOCTYPE")) {
    // Skipped whole, internal subset included; nothing in it is ever used.
    int depth = 0;
    char quote = 0;
    for (size_t i = pos_ + 9; i < doc_.size(); ++i) {
      char c = doc_[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '<' && depth > 0 && (doc_.substr(i).starts_with("<!--") || doc_.substr(i).starts_with("<?"))) {
        // A comment or processing instruction of the internal subset: what it says
        // (an apostrophe in "Tally's export") opens no literal.
        const size_t past = end_of_comment_or_pi(doc_, i);
        if (past == std::string_view::npos) return fail(i, "unclosed comment or processing instruction");
        i = past - 1;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++depth;
      } else if (c == ']') {
        if (depth > 0) --depth;
      } else if (c == '>' && depth == 0) {
        pos_ = i + 1;
        return Event{};
      }
    }
    return fail(at, "unclosed document type declaration");
  }
  if (rest.starts_with("<!")) return fail(at, "unknown markup after '<!'");

  if (rest.starts_with("</")) {
    size_t end = doc_.find('>', pos_);
    if (end == std::string_view::npos) return fail(at, "unclosed end tag");
    auto name = trim_xml_space(doc_.substr(pos_ + 2, end - pos_ - 2));
    pos_ = end + 1;
    if (name.empty()) return fail(at, "end tag without a name");
    if (name.size() > MAX_TEXT_BYTES) return fail(at, fmt::format("name longer than {} MiB", MAX_TEXT_BYTES >> 20));
    if (open_.empty()) return fail(at, fmt::format("end tag </{}> without a start tag", name));
    if (open_.back() != name && lossy_utf8(open_.back()) != lossy_utf8(name)) {
      return fail(at, fmt::format("end tag </{}> does not match start tag <{}>", name, open_.back()));
    }
    open_.pop_back();
    Event ev;
    ev.kind = EventKind::End;
    ev.name = name;
    return ev;
  }

  // A start or empty-element tag; a '>' inside a quoted attribute value does not end it.
  // Names are measured on the way, since every name is compared, so one too long is
  // refused before anyone copies it; a value is measured only where a caller keeps it.
  char quote = 0;
  size_t end = std::string_view::npos;
  size_t run_start = pos_ + 1;  // where the current name began
  for (size_t i = pos_ + 1; i < doc_.size(); ++i) {
    char c = doc_[i];
    if (quote) {
      if (c != quote) continue;
      quote = 0;
      run_start = i + 1;
    } else if (c == '"' || c == '\'' || c == '=' || c == '>' || c == '/' || is_xml_space(c)) {
      if (i - run_start > MAX_TEXT_BYTES) return fail(at, fmt::format("name longer than {} MiB", MAX_TEXT_BYTES >> 20));
      run_start = i + 1;
      if (c == '"' || c == '\'') quote = c;
      if (c == '>') {
        end = i;
        break;
      }
    }
  }
  if (end == std::string_view::npos) return fail(at, "unclosed tag");
  std::string_view inner = doc_.substr(pos_ + 1, end - pos_ - 1);
  pos_ = end + 1;
  bool empty = !inner.empty() && inner.back() == '/';
  if (empty) inner.remove_suffix(1);
  size_t name_end = 0;
  while (name_end < inner.size() && !is_xml_space(inner[name_end]) && inner[name_end] != '/') ++name_end;
  std::string_view name = inner.substr(0, name_end);
  if (name.empty()) return fail(at, "tag without a name");
  Event ev;
  ev.kind = empty ? EventKind::Empty : EventKind::Start;
  ev.name = name;
  ev.attributes = inner.substr(name_end);
  if (!empty) {
    if (open_.size() >= MAX_DEPTH) return fail(at, fmt::format("elements nested deeper than {} levels", MAX_DEPTH));
    open_.push_back(name);
  }
  return ev;
}

std::optional<Attribute> AttributeReader::next() {
  const size_t n = raw_.size();
  size_t& i = i_;
  auto skip_space = [&] {
    while (i < n && is_xml_space(raw_[i])) ++i;
  };
  auto skip_token = [&] {
    while (i < n && !is_xml_space(raw_[i])) ++i;
  };
  while (true) {
    skip_space();
    if (i >= n) return std::nullopt;
    size_t name_start = i;
    while (i < n && !is_xml_space(raw_[i]) && raw_[i] != '=') ++i;
    std::string_view name = raw_.substr(name_start, i - name_start);
    skip_space();
    if (name.empty() || i >= n || raw_[i] != '=') {
      // No value: this one is unreadable; what follows may still be fine.
      if (name.empty()) skip_token();
      continue;
    }
    ++i;  // '='
    skip_space();
    if (i >= n || (raw_[i] != '"' && raw_[i] != '\'')) {
      skip_token();
      continue;
    }
    char q = raw_[i++];
    size_t close = raw_.find(q, i);
    if (close == std::string_view::npos) {
      i = n;
      return std::nullopt;
    }
    std::string_view value = raw_.substr(i, close - i);
    i = close + 1;
    return Attribute{name, value};
  }
}

std::vector<Attribute> read_attributes(std::string_view raw) {
  std::vector<Attribute> out;
  std::unordered_set<std::string_view> seen;
  AttributeReader reader(raw);
  // A set, not a scan of `out`: a tag of a million attributes stays linear.
  while (auto attr = reader.next())
    if (seen.insert(attr->name).second) out.push_back(*attr);
  return out;
}

Result<std::optional<std::string>> attribute_value(const PullReader& reader, std::string_view raw,
                                                  std::string_view normalized, Invalid invalid) {
  std::optional<std::string> out;
  // A repeat has the same raw name, hence the same normalized one: only names that match
  // need remembering.
  std::unordered_set<std::string_view> seen;
  AttributeReader attributes(raw);
  while (auto attr = attributes.next()) {
    if (normalize_name(attr->name) != normalized || !seen.insert(attr->name).second) continue;
    if (auto kept = reader.check_kept(attr->raw_value, "attribute value"); !kept) return std::move(kept).error();
    if (auto v = unescape(attr->raw_value, Normalize::Attribute, invalid); v.ok()) out = std::move(*v);
  }
  return out;
}

namespace {

// Replaces a sequence left open at the end of `out` as lossy_utf8 would, so that bytes
// after a joined comment cannot complete it: in the document it ends where the comment
// begins.
void close_open_sequence(std::string& out) {
  size_t start = out.size();
  while (start > 0 && out.size() - start < 3 && (static_cast<unsigned char>(out[start - 1]) & 0xC0) == 0x80) --start;
  if (start == 0) return;
  --start;
  size_t len = 0;
  decode_utf8_at(out, start, len);
  if (start + len == out.size()) return;
  std::string tail = lossy_utf8(std::string_view(out).substr(start));
  out.resize(start);
  out += tail;
}

// unescape, building the text only when Keep is set.
template <bool Keep>
Result<void> decode(std::string_view raw, std::string& out, Normalize normalize, Invalid invalid) {
  const bool text = normalize == Normalize::Text;
  // A text stops at markup it was joined across; an attribute value holds none.
  const std::string_view stops = Keep ? (text ? std::string_view("&\r<") : std::string_view("&\r\n\t"))
                                      : (text ? std::string_view("&<") : std::string_view("&"));
  size_t i = 0;
  while (i < raw.size()) {
    const size_t stop = std::min(raw.find_first_of(stops, i), raw.size());
    if constexpr (Keep) {
      if (invalid == Invalid::Replace) append_lossy_utf8(out, raw.substr(i, stop - i));
      else out.append(raw.substr(i, stop - i));
    }
    if (stop == raw.size()) break;
    const char c = raw[stop];
    if (c == '<') {
      const size_t past = end_of_comment_or_pi(raw, stop);
      if (past == std::string_view::npos) {
        if constexpr (Keep) out.push_back('<');
        i = stop + 1;
      } else {
        if constexpr (Keep) {
          if (invalid == Invalid::Keep) close_open_sequence(out);
        }
        i = past;
      }
      continue;
    }
    if (c != '&') {
      // A CR, or in an attribute value a TAB or LF too: one LF or space, a CR LF pair
      // included.
      if constexpr (Keep) out.push_back(text ? '\n' : ' ');
      i = c == '\r' && stop + 1 < raw.size() && raw[stop + 1] == '\n' ? stop + 2 : stop + 1;
      continue;
    }
    const size_t amp = stop;
    size_t semi = raw.find(';', amp + 1);
    if (semi == std::string_view::npos) {
      return Error(fmt::format("unterminated entity or character reference at byte {} of a text", amp));
    }
    std::string_view ref = raw.substr(amp + 1, semi - amp - 1);
    i = semi + 1;
    char32_t cp = 0;
    if (ref == "lt") cp = '<';
    else if (ref == "gt") cp = '>';
    else if (ref == "amp") cp = '&';
    else if (ref == "apos") cp = '\'';
    else if (ref == "quot") cp = '"';
    else if (!ref.empty() && ref[0] == '#') {
      std::string_view digits = ref.substr(1);
      int base = 10;
      if (!digits.empty() && digits[0] == 'x') {
        base = 16;
        digits.remove_prefix(1);
      }
      bool valid = !digits.empty();
      for (char d_char : digits) {
        int d = base == 16 ? g_ascii_xdigit_value(d_char) : g_ascii_digit_value(d_char);
        if (d < 0 || cp > 0x10FFFF) { valid = false; break; }
        cp = cp * static_cast<char32_t>(base) + static_cast<char32_t>(d);
      }
      if (!valid || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return Error(fmt::format("invalid character reference &{};", lossy_utf8(ref)));
      }
    } else {
      return Error(fmt::format("undefined entity &{};", lossy_utf8(ref)));
    }
    // Its first byte is no continuation byte, so it completes nothing left open before it.
    if constexpr (Keep) append_utf8(out, cp);
  }
  return ok_result();
}

}  // namespace

Result<std::string> unescape(std::string_view raw, Normalize normalize, Invalid invalid) {
  std::string out;
  out.reserve(raw.size());
  if (auto r = decode<true>(raw, out, normalize, invalid); !r) return std::move(r).error();
  return out;
}

Result<void> check_references(std::string_view raw) {
  std::string none;
  return decode<false>(raw, none, Normalize::Text, Invalid::Replace);
}

std::string normalize_name(std::string_view raw) {
  // The prefix goes first: replacing invalid bytes moves no ':'.
  if (auto colon = raw.rfind(':'); colon != std::string_view::npos) raw.remove_prefix(colon + 1);
  std::string name = lossy_utf8(raw);
  bool ascii = true;
  for (char& c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    else c = g_ascii_toupper(c);
  }
  if (ascii) return name;
  gchar* up = g_utf8_strup(name.data(), static_cast<gssize>(name.size()));
  std::string out(up);
  g_free(up);
  return out;
}

std::string_view trim_unicode_white_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len = 0;
    if (!is_unicode_white_space(decode_utf8_at(s, begin, len))) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t len = last_code_point_length(s, end);
    size_t dummy = 0;
    if (!is_unicode_white_space(decode_utf8_at(s, end - len, dummy))) break;
    end -= len;
  }
  return s.substr(begin, end - begin);
}

}  // namespace quorvik::tally_xml
