/*
 * Tests the streaming Deflate64 decoder and the CRC-32 helper against streams assembled by hand.
 * BitWriter packs headers, codes and stored bytes into a raw stream, and decode feeds that stream
 * to inflate64 through a source callback and gathers the sink's output. The tables cover what
 * Deflate64 adds to Deflate, the message for each kind of malformed input, and errors raised by
 * the callbacks themselves.
 */
#include "intake/deflate64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvik {
namespace {

// Writes a raw stream bit by bit, least significant bit first as the format packs it;
// Huffman codes go most significant bit first.
class BitWriter {
 public:
  // For plain fields such as headers, lengths and extra bits: bits(1, 2) pushes 1, then 0.
  BitWriter& bits(uint32_t value, int count) {
    for (int i = 0; i < count; ++i) push((value >> i) & 1);
    return *this;
  }
  // For Huffman codes, in the opposite order to bits(): code(30, 5) pushes 1, 1, 1, 1, 0.
  BitWriter& code(uint32_t value, int len) {
    for (int i = len - 1; i >= 0; --i) push((value >> i) & 1);
    return *this;
  }
  // Fixed-code literal/length symbol.
  BitWriter& sym(int s) {
    // The fixed code has four ranges with lengths 8, 9, 7 and 8. For example 'a' (97) becomes 0x91
    // in 8 bits, end of block (256) is seven zero bits, and length symbol 285 is 0xC5 in 8 bits.
    if (s < 144) return code(0x30 + s, 8);
    if (s < 256) return code(0x190 + s - 144, 9);
    if (s < 280) return code(s - 256, 7);
    return code(0xC0 + s - 280, 8);
  }
  BitWriter& literals(const std::string& text) {
    // Unsigned, because a byte above 127 read as a signed char would give a negative symbol.
    for (unsigned char c : text) sym(c);
    return *this;
  }
  // One bit for the last block, then block type 1 in two bits.
  BitWriter& fixed_header(bool last) { return bits(last ? 1 : 0, 1).bits(1, 2); }
  // Block type 0. The header is padded to a byte boundary, then come the length and its
  // complement, 16 bits each: "hello" writes 5 and 0xFFFA. The length field limits data to 65535
  // bytes.
  BitWriter& stored(const std::string& data, bool last) {
    bits(last ? 1 : 0, 1).bits(0, 2);
    while (n_ != 0) push(0);
    bits(static_cast<uint32_t>(data.size()), 16).bits(~static_cast<uint32_t>(data.size()) & 0xFFFF, 16);
    // Raw bytes can bypass push() here because the padding and 32 whole bits leave n_ at 0.
    out_ += data;
    return *this;
  }
  std::string finish() {
    while (n_ != 0) push(0);
    return out_;
  }

 private:
  // Fills acc_ from its lowest bit and moves it to out_ once eight bits are in, so n_ stays
  // between 0 and 7 between calls.
  void push(uint32_t bit) {
    acc_ |= bit << n_;
    if (++n_ == 8) {
      out_.push_back(static_cast<char>(acc_));
      acc_ = 0;
      n_ = 0;
    }
  }
  std::string out_;
  uint32_t acc_ = 0;
  int n_ = 0;
};

// Decodes `stream`, handing it to the decoder `chunk` bytes at a time.
Result<std::string> decode(const std::string& stream, size_t chunk = 1 << 20) {
  size_t pos = 0;
  std::string out;
  auto got = inflate64(
      [&](uint8_t* buf, size_t cap) -> Result<size_t> {
        // Returns 0 once the stream is used up, which is how the source reports the end of input.
        const size_t n = std::min({cap, chunk, stream.size() - pos});
        std::copy_n(stream.data() + pos, n, buf);
        pos += n;
        return n;
      },
      [&](const uint8_t* data, size_t n) -> Result<void> {
        out.append(reinterpret_cast<const char*>(data), n);
        return {};
      });
  if (!got) return std::move(got).error();
  // The decoder's returned count must match the bytes the sink was given.
  EXPECT_EQ(*got, out.size());
  return out;
}

// A linear congruential generator; unsigned arithmetic wraps, so a seed gives the same bytes
// everywhere. Irregular data makes a copy from a wrong distance show up as different output.
std::string pseudo_random(size_t n, uint32_t seed) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s.push_back(static_cast<char>(seed >> 24));
  }
  return s;
}

TEST(Deflate64, DecodesWhatOnlyDeflate64Allows) {
  // Long enough for a distance of 40000, past Deflate's limit of 32768. Length symbol 264 then
  // copies 10 bytes from the very start.
  const std::string far = pseudo_random(40000, 1);
  // Exactly one 64 KiB window, so the largest distance lands on the first byte; length symbol 259
  // copies 5 bytes.
  const std::string full = pseudo_random(65536, 2);
  struct Case {
    const char* what;
    std::string stream;
    std::string expected;
  };
  std::vector<Case> cases;

  cases.push_back({"stored block", BitWriter().stored("hello", true).finish(), "hello"});
  cases.push_back({"stored then fixed block",
                   BitWriter().stored("ab", false).fixed_header(true).literals("cd").sym(256).finish(), "abcd"});

  // Length code 285 carries 16 extra bits: 3 + 65535 = 65538 bytes (Deflate would read 258).
  cases.push_back({"length code 285 with 16 extra bits",
                   BitWriter().fixed_header(true).literals("a").sym(285).bits(0xFFFF, 16).code(0, 5).sym(256).finish(),
                   std::string(65539, 'a')});
  // Extra bits of 0 give length 3, and distance code 1 means 2 back. The copy overlaps itself:
  // "xy" yields x, y and then the x just written.
  cases.push_back({"length code 285 at its smallest",
                   BitWriter().fixed_header(true).literals("xy").sym(285).bits(0, 16).code(1, 5).sym(256).finish(),
                   "xyxyx"});

  // Distance code 30: 32769 + 14 extra bits; 40000 - 32769 = 7231.
  cases.push_back({"distance code 30",
                   BitWriter().fixed_header(true).literals(far).sym(264).code(30, 5).bits(7231, 14).sym(256).finish(),
                   far + far.substr(0, 10)});
  // Distance code 31 at its largest: 49153 + 16383 = 65536, the whole window.
  cases.push_back({"distance code 31 reaching across the whole window",
                   BitWriter().fixed_header(true).literals(full).sym(259).code(31, 5).bits(16383, 14).sym(256).finish(),
                   full + full.substr(0, 5)});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Chunks of 1 and 7 bytes split codes and extra-bit fields across reads, so decoder state must
    // survive a refill.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      auto out = decode(c.stream, chunk);
      ASSERT_TRUE(out) << out.error().full_text();
      EXPECT_EQ(*out, c.expected);
    }
  }
}

TEST(Deflate64, RefusesMalformedStreams) {
  // Takes 3 + 3 * 8 + 7 = 34 bits, so 5 bytes. Dropping the last byte leaves 32 bits and cuts the
  // end-of-block code after 5 of its 7 bits.
  const std::string good = BitWriter().fixed_header(true).literals("abc").sym(256).finish();
  struct Case {
    const char* what;
    std::string stream;
    const char* message;
  };
  // Each stream breaks one rule. A length count of 30 means 30 + 257 = 287 codes, above the 286
  // allowed. In the empty-code row, a count of 0 still means four code lengths of 3 bits, hence
  // the 12 zero bits.
  const std::vector<Case> cases = {
      {"empty input", "", "Deflate64 data ends early"},
      {"block type 3", BitWriter().bits(1, 1).bits(3, 2).finish(), "invalid Deflate64 data: invalid block type"},
      {"stored length without its complement", BitWriter().bits(1, 1).bits(0, 2).bits(0, 5).bits(5, 16).bits(5, 16).finish(),
       "invalid Deflate64 data: stored block length does not match its complement"},
      {"match before any output", BitWriter().fixed_header(true).sym(257).code(0, 5).sym(256).finish(),
       "invalid Deflate64 data: distance too far back"},
      {"literal/length code 286", BitWriter().fixed_header(true).literals("a").sym(286).finish(),
       "invalid Deflate64 data: invalid literal/length code"},
      {"too many literal/length codes", BitWriter().bits(1, 1).bits(2, 2).bits(30, 5).bits(0, 5).bits(0, 4).finish(),
       "invalid Deflate64 data: too many literal/length codes"},
      {"code-length code without any code", BitWriter().bits(1, 1).bits(2, 2).bits(0, 5).bits(0, 5).bits(0, 4).bits(0, 12).finish(),
       "invalid Deflate64 data: empty code"},
      {"stream cut before its end", good.substr(0, good.size() - 1), "Deflate64 data ends early"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = decode(c.stream);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, c.message);
  }
}

TEST(Deflate64, PassesSourceAndSinkFailuresBack) {
  // The longest stored block; two of them make 131070 bytes, more than one window.
  const std::string block(65535, 'z');
  const std::string stream = BitWriter().stored(block, false).stored(block, true).finish();
  auto failing_source = inflate64([](uint8_t*, size_t) -> Result<size_t> { return Error("disk gone"); },
                                  [](const uint8_t*, size_t) -> Result<void> { return {}; });
  ASSERT_FALSE(failing_source);
  EXPECT_EQ(failing_source.error().message, "disk gone");

  size_t pos = 0;
  size_t sunk = 0;
  auto refusing_sink = inflate64(
      [&](uint8_t* buf, size_t cap) -> Result<size_t> {
        const size_t n = std::min(cap, stream.size() - pos);
        std::copy_n(stream.data() + pos, n, buf);
        pos += n;
        return n;
      },
      [&](const uint8_t*, size_t n) -> Result<void> {
        // Counted before failing, so the check below proves that the sink was really reached with
        // data.
        sunk += n;
        return Error("full");
      });
  ASSERT_FALSE(refusing_sink);
  EXPECT_EQ(refusing_sink.error().message, "full");
  EXPECT_GT(sunk, 0u);
}

TEST(Deflate64, Crc32MatchesTheStandardCheckValue) {
  EXPECT_EQ(crc32_update(0, "123456789", 9), 0xCBF43926u);
  // The returned value is passed in as the start of the next call, so data split in pieces gives
  // the same checksum.
  EXPECT_EQ(crc32_update(crc32_update(0, "1234", 4), "56789", 5), 0xCBF43926u);
  EXPECT_EQ(crc32_update(0, "", 0), 0u);
}

}  // namespace
}  // namespace quorvik
