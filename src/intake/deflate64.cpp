#include "intake/deflate64.h"

#include <zlib.h>

#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <vector>

namespace quorvik {

namespace {

constexpr int MAX_CODE_BITS = 15;
constexpr uint64_t WINDOW_SIZE = 65536;  // the largest Deflate64 distance
// The output ring: four windows, so that the sink gets large pieces and most matches and
// stored runs are copied whole, without wrapping or flushing inside them.
constexpr uint64_t RING_SIZE = 4 * WINDOW_SIZE;
constexpr uint64_t RING_MASK = RING_SIZE - 1;
constexpr int LITLEN_CODES = 288;
constexpr int DIST_CODES = 32;
constexpr size_t INPUT_CHUNK = 64 * 1024;

// Length codes 257..285; code 285 is where Deflate64 differs from Deflate (258, no extra bits).
constexpr std::array<uint16_t, 29> LENGTH_BASE = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,
                                                  15, 17, 19, 23, 27, 31, 35, 43,  51,  59,
                                                  67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<uint8_t, 29> LENGTH_EXTRA = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// Distance codes 0..31; 30 and 31 exist only in Deflate64.
constexpr std::array<uint32_t, 32> DIST_BASE = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,    33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025,  1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<uint8_t, 32> DIST_EXTRA = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr std::array<uint8_t, 19> CODE_LENGTH_ORDER = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                       11, 4,  12, 3, 13, 2, 14, 1, 15};

// Thrown inside the decoder only; inflate64 turns it back into an Error.
struct Failure {
  Error error;
};

[[noreturn]] void fail(const char* what) { throw Failure{Error(std::string("invalid Deflate64 data: ") + what)}; }
[[noreturn]] void truncated() { throw Failure{Error("Deflate64 data ends early")}; }

// A canonical Huffman code decoded with one table lookup on the next `bits` input bits
// (read least significant bit first). Entry: symbol << 4 | code length; 0 = no code.
struct Huffman {
  std::vector<uint16_t> table;
  int bits = 0;

  // `allow_incomplete`: a literal/length or distance code may be a single code of one
  // bit, or (distances) have no codes at all; the code-length code must be complete.
  void build(const uint8_t* lengths, int count, bool allow_incomplete) {
    std::array<int, MAX_CODE_BITS + 1> per_length{};
    for (int s = 0; s < count; ++s) ++per_length[lengths[s]];
    int max_len = 0;
    for (int l = 1; l <= MAX_CODE_BITS; ++l)
      if (per_length[l]) max_len = l;
    per_length[0] = 0;
    int left = 1;
    for (int l = 1; l <= MAX_CODE_BITS; ++l) {
      left <<= 1;
      left -= per_length[l];
      if (left < 0) fail("over-subscribed code lengths");
    }
    if (max_len > 0 && left > 0 && !(allow_incomplete && max_len == 1)) fail("incomplete code lengths");
    if (max_len == 0 && !allow_incomplete) fail("empty code");

    bits = max_len;
    table.assign(size_t{1} << max_len, 0);
    std::array<int, MAX_CODE_BITS + 2> next_code{};
    int code = 0;
    for (int l = 1; l <= MAX_CODE_BITS; ++l) {
      code = (code + per_length[l - 1]) << 1;
      next_code[l] = code;
    }
    for (int s = 0; s < count; ++s) {
      const int len = lengths[s];
      if (len == 0) continue;
      int c = next_code[len]++;
      int reversed = 0;
      for (int i = 0; i < len; ++i) {
        reversed = (reversed << 1) | (c & 1);
        c >>= 1;
      }
      const auto entry = static_cast<uint16_t>((s << 4) | len);
      for (size_t i = static_cast<size_t>(reversed); i < table.size(); i += size_t{1} << len) table[i] = entry;
    }
  }
};

uint64_t le_word(uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(v);
  return v;
}

class BitReader {
 public:
  explicit BitReader(const InflateSource& source) : source_(source), buf_(INPUT_CHUNK) {}

  // Buffers at least n bits (n <= 32) unless the input ends first; false then.
  bool fill(int n) {
    if (count_ >= n) return true;
    if (len_ - pos_ >= 8) {
      // Whole bytes at once, as many as the 64-bit buffer takes.
      uint64_t word;
      std::memcpy(&word, buf_.data() + pos_, 8);
      word = le_word(word);
      const int take_bytes = (63 - count_) / 8;  // 3 to 7, since count_ < n <= 32
      bits_ |= (word & ((uint64_t{1} << (take_bytes * 8)) - 1)) << count_;
      pos_ += static_cast<size_t>(take_bytes);
      count_ += take_bytes * 8;
      return true;
    }
    while (count_ < n) {
      if (pos_ == len_ && !refill()) return false;
      bits_ |= static_cast<uint64_t>(buf_[pos_++]) << count_;
      count_ += 8;
    }
    return true;
  }

  uint32_t take(int n) {
    if (n == 0) return 0;
    if (!fill(n)) truncated();
    const auto v = static_cast<uint32_t>(bits_ & ((uint64_t{1} << n) - 1));
    drop(n);
    return v;
  }

  void drop(int n) {
    bits_ >>= n;
    count_ -= n;
  }

  void align_to_byte() { drop(count_ % 8); }

  int buffered() const { return count_; }
  uint64_t peek() const { return bits_; }

  // Copies whole bytes: first what the bit buffer holds (byte aligned), then straight
  // from the input buffer, a run at a time.
  template <class Put, class PutRun>
  void copy_bytes(uint32_t n, Put&& put, PutRun&& put_run) {
    while (n > 0 && count_ >= 8) {
      put(static_cast<uint8_t>(take(8)));
      --n;
    }
    while (n > 0) {
      if (pos_ == len_ && !refill()) truncated();
      const size_t run = std::min<size_t>(n, len_ - pos_);
      put_run(buf_.data() + pos_, run);
      pos_ += run;
      n -= static_cast<uint32_t>(run);
    }
  }

 private:
  bool refill() {
    if (ended_) return false;
    auto got = source_(buf_.data(), buf_.size());
    if (!got) throw Failure{std::move(got).error()};
    if (*got == 0) {
      ended_ = true;
      return false;
    }
    pos_ = 0;
    len_ = std::min(*got, buf_.size());
    return true;
  }

  const InflateSource& source_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, len_ = 0;
  uint64_t bits_ = 0;
  int count_ = 0;
  bool ended_ = false;
};

class Decoder {
 public:
  Decoder(const InflateSource& source, const InflateSink& sink)
      : in_(source), sink_(sink), window_(RING_SIZE) {}

  uint64_t run() {
    bool last = false;
    while (!last) {
      last = in_.take(1) != 0;
      switch (in_.take(2)) {
        case 0: stored_block(); break;
        case 1: fixed_block(); break;
        case 2: dynamic_block(); break;
        default: fail("invalid block type");
      }
    }
    flush();
    return total_;
  }

 private:
  // A byte is never overwritten before the sink has it: the ring is flushed once it holds
  // nothing else.
  void put(uint8_t b) {
    window_[total_ & RING_MASK] = b;
    ++total_;
    if (total_ - flushed_ == RING_SIZE) flush();
  }

  // How many bytes may be written from total_ on without wrapping or flushing.
  size_t room() const {
    return static_cast<size_t>(std::min(RING_SIZE - (total_ & RING_MASK), RING_SIZE - (total_ - flushed_)));
  }

  void put_run(const uint8_t* data, size_t n) {
    while (n > 0) {
      const size_t k = std::min(n, room());
      std::memcpy(window_.data() + (total_ & RING_MASK), data, k);
      total_ += k;
      data += k;
      n -= k;
      if (total_ - flushed_ == RING_SIZE) flush();
    }
  }

  // A match: copied whole when neither end wraps and no flush falls inside it; forward,
  // byte by byte, where it overlaps what it copies (a distance shorter than its length).
  void copy_match(uint64_t distance, uint32_t length) {
    const size_t dst = total_ & RING_MASK, src = (total_ - distance) & RING_MASK;
    if (length < room() && src + length <= RING_SIZE) {
      uint8_t* w = window_.data();
      if (distance >= length) {
        std::memcpy(w + dst, w + src, length);
      } else {
        for (uint32_t i = 0; i < length; ++i) w[dst + i] = w[src + i];
      }
      total_ += length;
      return;
    }
    for (uint32_t i = 0; i < length; ++i) put(window_[(total_ - distance) & RING_MASK]);
  }

  void flush() {
    while (flushed_ < total_) {
      const size_t start = flushed_ & RING_MASK;
      const size_t n = std::min<uint64_t>(total_ - flushed_, RING_SIZE - start);
      if (auto r = sink_(window_.data() + start, n); !r) throw Failure{std::move(r).error()};
      flushed_ += n;
    }
  }

  void stored_block() {
    in_.align_to_byte();
    const uint32_t len = in_.take(16);
    const uint32_t nlen = in_.take(16);
    if (len != (~nlen & 0xFFFF)) fail("stored block length does not match its complement");
    in_.copy_bytes(len, [this](uint8_t b) { put(b); }, [this](const uint8_t* data, size_t n) { put_run(data, n); });
  }

  void fixed_block() {
    if (!fixed_ready_) {
      std::array<uint8_t, LITLEN_CODES> lit{};
      for (int s = 0; s < LITLEN_CODES; ++s) lit[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
      std::array<uint8_t, DIST_CODES> dist{};
      dist.fill(5);
      fixed_lit_.build(lit.data(), LITLEN_CODES, false);
      fixed_dist_.build(dist.data(), DIST_CODES, false);
      fixed_ready_ = true;
    }
    codes(fixed_lit_, fixed_dist_);
  }

  void dynamic_block() {
    const int nlit = static_cast<int>(in_.take(5)) + 257;
    const int ndist = static_cast<int>(in_.take(5)) + 1;
    const int nclen = static_cast<int>(in_.take(4)) + 4;
    if (nlit > 286) fail("too many literal/length codes");

    std::array<uint8_t, 19> clen{};
    for (int i = 0; i < nclen; ++i) clen[CODE_LENGTH_ORDER[i]] = static_cast<uint8_t>(in_.take(3));
    Huffman clen_code;
    clen_code.build(clen.data(), 19, false);

    std::array<uint8_t, 286 + DIST_CODES> lengths{};
    int n = 0;
    while (n < nlit + ndist) {
      const int sym = decode(clen_code);
      int repeat = 0;
      uint8_t value = 0;
      if (sym < 16) {
        lengths[n++] = static_cast<uint8_t>(sym);
        continue;
      }
      if (sym == 16) {
        if (n == 0) fail("repeat with no previous length");
        value = lengths[n - 1];
        repeat = 3 + static_cast<int>(in_.take(2));
      } else if (sym == 17) {
        repeat = 3 + static_cast<int>(in_.take(3));
      } else {
        repeat = 11 + static_cast<int>(in_.take(7));
      }
      if (n + repeat > nlit + ndist) fail("code lengths overflow");
      while (repeat-- > 0) lengths[n++] = value;
    }
    if (lengths[256] == 0) fail("missing end-of-block code");
    lit_.build(lengths.data(), nlit, true);
    dist_.build(lengths.data() + nlit, ndist, true);
    codes(lit_, dist_);
  }

  int decode(const Huffman& h) {
    const bool full = in_.fill(h.bits);  // near the end fewer bits may remain
    const auto entry = h.table[in_.peek() & ((uint64_t{1} << h.bits) - 1)];
    const int len = entry & 15;
    if (len == 0 || len > in_.buffered()) {
      if (!full) truncated();
      fail("invalid code");
    }
    in_.drop(len);
    return entry >> 4;
  }

  void codes(const Huffman& lit, const Huffman& dist) {
    for (;;) {
      const int sym = decode(lit);
      if (sym < 256) {
        put(static_cast<uint8_t>(sym));
        continue;
      }
      if (sym == 256) return;
      if (sym > 285) fail("invalid literal/length code");
      const int li = sym - 257;
      const uint32_t length = LENGTH_BASE[li] + in_.take(LENGTH_EXTRA[li]);
      const int dsym = decode(dist);
      if (dsym >= DIST_CODES) fail("invalid distance code");
      const uint64_t distance = DIST_BASE[dsym] + in_.take(DIST_EXTRA[dsym]);
      if (distance > total_) fail("distance too far back");
      copy_match(distance, length);
    }
  }

  BitReader in_;
  const InflateSink& sink_;
  std::vector<uint8_t> window_;
  uint64_t total_ = 0;    // bytes decoded so far
  uint64_t flushed_ = 0;  // bytes handed to the sink so far
  Huffman lit_, dist_, fixed_lit_, fixed_dist_;
  bool fixed_ready_ = false;
};

}  // namespace

Result<uint64_t> inflate64(const InflateSource& source, const InflateSink& sink) {
  try {
    Decoder d(source, sink);
    return d.run();
  } catch (Failure& f) {
    return std::move(f.error);
  } catch (const std::bad_alloc&) {
    return Error("out of memory while decoding Deflate64 data");
  }
}

uint32_t crc32_update(uint32_t crc, const void* data, size_t len) {
  // zlib's, which works on several bytes at a time: a table lookup per byte costs the
  // stored method most of its time.
  return static_cast<uint32_t>(::crc32_z(crc, static_cast<const Bytef*>(data), len));
}

}  // namespace quorvik
