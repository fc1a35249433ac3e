// Tally gateway replies: the pull reader's events, attributes and unescaping, and the
// three reply parsers.

#include "fuzz/fuzz_support.h"
#include "tally/tally_connector.h"
#include "tally/tally_xml.h"
#include "util/utf8.h"

using namespace quorvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::text_of(data, size);
  tally_xml::PullReader reader(text);
  // Every event consumes input, so the events end within the size of the text.
  for (size_t events = 0;; ++events) {
    FUZZ_CHECK(events <= size + 1);
    auto e = reader.next();
    if (!e || e->kind == tally_xml::EventKind::Eof) break;
    if (e->kind == tally_xml::EventKind::Start || e->kind == tally_xml::EventKind::Empty) {
      FUZZ_CHECK(is_valid_utf8(tally_xml::normalize_name(e->name)));
      for (const auto& a : tally_xml::read_attributes(e->attributes)) {
        // An attribute value is normalized to spaces, so it holds no raw line end.
        auto value = tally_xml::unescape(a.raw_value, tally_xml::Normalize::Attribute);
        FUZZ_CHECK(!value || a.raw_value.find('&') != std::string_view::npos ||
                   value->find_first_of("\r\n\t") == std::string::npos);
      }
    } else if (e->kind == tally_xml::EventKind::Text) {
      // A text is valid UTF-8 whose raw CRs are gone.
      auto value = tally_xml::unescape(e->text);
      FUZZ_CHECK(!value || (is_valid_utf8(*value) &&
                            (e->text.find('&') != std::string_view::npos || value->find('\r') == std::string::npos)));
      // Kept with its invalid bytes, it is never longer than its raw bytes and reads the
      // same once replaced.
      auto kept = tally_xml::unescape(e->text, tally_xml::Normalize::Text, tally_xml::Invalid::Keep);
      FUZZ_CHECK(kept.ok() == value.ok());
      FUZZ_CHECK(!kept || (kept->size() <= e->text.size() && lossy_utf8(*kept) == *value));
    }
  }
  (void)parse_company_list(text);
  (void)parse_ledgers(text);
  (void)parse_vouchers(text);
  return 0;
}
