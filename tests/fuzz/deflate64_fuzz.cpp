// Deflate64 streams of ZIP entries: the decoder ends with a count or an error, its count
// is what reached the sink, and it never reads past what the source gave.

#include "intake/deflate64.h"
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <cstring>

using namespace quorvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t offered = 0;
  // Small pieces, so a code that spans two reads of the source is met often.
  InflateSource source = [&](uint8_t* buf, size_t cap) -> Result<size_t> {
    const size_t n = std::min({cap, size - offered, size_t{7}});
    std::memcpy(buf, data + offered, n);
    offered += n;
    return n;
  };
  constexpr uint64_t OUTPUT_CAP = 8u << 20;  // a small input may expand a thousandfold
  uint64_t seen = 0;
  InflateSink sink = [&](const uint8_t*, size_t len) -> Result<void> {
    seen += len;
    if (seen > OUTPUT_CAP) return Error("output cap");
    return {};
  };
  auto r = inflate64(source, sink);
  FUZZ_CHECK(offered <= size);
  if (r) FUZZ_CHECK(*r == seen);
  return 0;
}
