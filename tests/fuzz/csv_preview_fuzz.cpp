// The CSV preview: fed in pieces it keeps the same lines and count as fed whole, at most
// the lines it shows, the count is the text's lines, and every line keeps a bounded start
// and splits into a bounded number of fields.

#include "commands/preview.h"
#include "fuzz/fuzz_support.h"

#include <algorithm>

using namespace quorvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::text_of(data, size);

  CsvPreview whole;
  const bool whole_fed = whole.feed(text);
  const bool whole_ok = whole.finish() && whole_fed;
  FUZZ_CHECK(whole_ok == is_valid_utf8(text));

  // Pieces of 1 to 16 bytes, sized by the input itself.
  CsvPreview pieces;
  bool pieces_fed = true;
  for (size_t at = 0; at < size && pieces_fed;) {
    const size_t n = std::min<size_t>(size - at, 1 + data[at] % 16);
    pieces_fed = pieces.feed(text.substr(at, n));
    at += n;
  }
  const bool pieces_ok = pieces.finish() && pieces_fed;
  FUZZ_CHECK(pieces_ok == whole_ok);
  if (!whole_ok) return 0;

  FUZZ_CHECK(pieces.lines() == whole.lines());
  FUZZ_CHECK(pieces.total_lines() == whole.total_lines());
  const uint64_t lines = std::count(text.begin(), text.end(), '\n') + (!text.empty() && text.back() != '\n');
  FUZZ_CHECK(whole.total_lines() == lines);
  FUZZ_CHECK(whole.lines().size() == std::min<uint64_t>(lines, CSV_PREVIEW_LINES));
  for (const auto& line : whole.lines()) {
    FUZZ_CHECK(line.find('\n') == std::string::npos);
    FUZZ_CHECK(line.size() <= CSV_PREVIEW_ROW_BYTES);
    const auto fields = split_csv_line(line);
    FUZZ_CHECK(!fields.empty() && fields.size() <= CSV_PREVIEW_FIELDS);
  }
  return 0;
}
