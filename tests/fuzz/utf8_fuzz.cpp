// Bytes taken as text (file names, replies, CSV files): the streamed validator agrees
// with the whole one wherever the chunks are cut, lossy conversion always gives UTF-8 and
// keeps valid text as it is, and case mapping and trimming give UTF-8.

#include "fuzz/fuzz_support.h"
#include "util/utf8.h"

#include <string>

using namespace quorvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::text_of(data, size);
  const bool valid = is_valid_utf8(text);

  const size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  Utf8Validator streamed;
  const bool first = streamed.feed(text.substr(0, cut));
  const bool second = first && streamed.feed(text.substr(cut));
  FUZZ_CHECK((first && second && streamed.finish()) == valid);

  const std::string lossy = lossy_utf8(text);
  FUZZ_CHECK(is_valid_utf8(lossy));
  if (valid) FUZZ_CHECK(lossy == text);
  FUZZ_CHECK(lossy_utf8(lossy) == lossy);

  FUZZ_CHECK(is_valid_utf8(utf8_lower(text)));
  const std::string trimmed = utf8_trim(text);
  FUZZ_CHECK(is_valid_utf8(trimmed));
  FUZZ_CHECK(utf8_trim(trimmed) == trimmed);
  FUZZ_CHECK(trimmed.size() <= lossy.size());
  return 0;
}
