// Service replies: the strict reader and every reply record, and the plain reader that
// all other JSON goes through. Both refuse deep nesting; a value both accept is written
// back and read again unchanged.

#include "api/api_records.h"
#include "fuzz/fuzz_support.h"
#include "util/json.h"
#include "util/strict_json.h"

using namespace quorvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::text_of(data, size);
  auto strict = parse_strict_json(text);
  auto plain = parse_json(text);
  if (strict) {
    FUZZ_CHECK(plain.ok());
    auto again = parse_json(json_dump(*plain));
    FUZZ_CHECK(again.ok() && *again == *plain);
    FUZZ_CHECK(parse_strict_json(json_dump(*plain)).ok());
  }
  // Each record answers a value or an error, never a crash.
  (void)read_health_response(text);
  (void)read_entity_list(text);
  (void)read_classification_response(text);
  (void)read_extraction_response(text);
  (void)read_post_entry_response(text);
  return 0;
}
