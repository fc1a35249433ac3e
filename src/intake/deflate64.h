#pragma once
// A streaming decoder for Deflate64 ("enhanced deflate", ZIP method 9), which libarchive
// cannot read. It is Deflate with a 64 KiB window, distance codes 30 and 31 (distances up
// to 65,536) and length code 285 carrying 16 extra bits (lengths 3 to 65,538).

#include "util/result.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace quorvik {

// Fills up to `cap` bytes of `buf` with compressed input; 0 means the input has ended.
using InflateSource = std::function<Result<size_t>(uint8_t* buf, size_t cap)>;
// Takes the next piece of decoded output.
using InflateSink = std::function<Result<void>(const uint8_t* data, size_t len)>;

// Decodes one raw Deflate64 stream up to and including its final block (input after it
// is left unread) and returns the number of bytes decoded. An error of the source or the
// sink comes back unchanged; malformed or truncated input is an error of its own.
Result<uint64_t> inflate64(const InflateSource& source, const InflateSink& sink);

// CRC-32 as ZIP uses it; start with crc = 0 and feed the pieces in order.
uint32_t crc32_update(uint32_t crc, const void* data, size_t len);

}  // namespace quorvik
