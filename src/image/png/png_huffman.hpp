// Deflate's Huffman codes as the block walker and the speculative inflater read them: a 64-bit
// bit reader, canonical code tables by full lookup, and the fixed and dynamic block headers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace img::png::huffman {

inline constexpr int kMaxCodeBits = 15;

// Extra bits of length symbols 257..285 and of distance symbols 0..29.
inline constexpr std::array<std::uint8_t, 29> kLengthExtra = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// The shortest match of each length symbol 257..285.
inline constexpr std::array<std::uint16_t, 29> kLengthBase = {
    3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr std::array<std::uint8_t, 30> kDistanceExtra = {
    0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The shortest distance of each distance symbol 0..29.
inline constexpr std::array<std::uint16_t, 30> kDistanceBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
// The order in which code length code lengths are sent.
inline constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Bits from the least significant end of a 64-bit buffer, refilled a word at a time. Past the
// end of the data it reads zeros and counts them, so a caller checks pastEnd() in its loops
// and overrun() when a block is done.
class BitReader {
 public:
  BitReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  // Makes at least 56 bits available.
  void refill() {
    if (loaded_ + 8 <= size_) {
      std::uint64_t v;
      std::memcpy(&v, data_ + loaded_, 8);  // little-endian x86-64, as deflate packs bits
      // The bytes that do not fit whole are loaded again next time, to the same bits.
      buffer_ |= v << count_;
      loaded_ += (63 - count_) >> 3;
      count_ |= 56;
      return;
    }
    while (count_ <= 56) {
      std::uint64_t byte = loaded_ < size_ ? data_[loaded_] : 0;
      buffer_ |= byte << count_;
      ++loaded_;
      count_ += 8;
    }
  }
  // The next bits (at least 56 after a refill), without consuming them.
  std::uint64_t peek() const { return buffer_; }
  void consume(unsigned n) {
    buffer_ >>= n;
    count_ -= n;
  }
  std::uint32_t bits(unsigned n) {
    std::uint32_t v = static_cast<std::uint32_t>(buffer_ & ((std::uint64_t{1} << n) - 1));
    consume(n);
    return v;
  }
  void alignToByte() { consume(count_ & 7); }
  // Moves n bytes on from a byte boundary.
  void skipBytes(std::size_t n) {
    std::size_t to = pos() / 8 + n;
    buffer_ = 0;
    count_ = 0;
    loaded_ = to;
  }
  std::size_t pos() const { return loaded_ * 8 - count_; }
  unsigned available() const { return count_; }
  bool overrun() const { return pos() > size_ * 8; }
  // Far enough past the end that no valid code can still be reading.
  bool pastEnd() const { return loaded_ > size_ + 8; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t loaded_ = 0;  // bytes moved into the buffer
  std::uint64_t buffer_ = 0;
  unsigned count_ = 0;  // bits in the buffer
};

// Extra bits after each literal/length symbol and each distance symbol: the walker skips
// them with the code, so one lookup covers both.
constexpr std::array<std::uint8_t, 288> litlenExtra() {
  std::array<std::uint8_t, 288> e{};
  for (int s = 257; s <= 285; ++s) e[s] = kLengthExtra[s - 257];
  return e;
}
constexpr std::array<std::uint8_t, 288> distanceExtra() {
  std::array<std::uint8_t, 288> e{};
  for (int s = 0; s < 30; ++s) e[s] = kDistanceExtra[s];
  return e;
}
inline constexpr std::array<std::uint8_t, 288> kLitlenExtra = litlenExtra();
inline constexpr std::array<std::uint8_t, 288> kDistExtra = distanceExtra();
inline constexpr std::array<std::uint8_t, 288> kNoExtra{};

// A canonical Huffman code: codes of up to kFastBits bits are read by indexing with the next
// bits (each entry the symbol in its high bits and, in its low five, the code's length plus
// the symbol's extra bits; 0 for none); longer ones, rarer, bit by bit from the counts of
// codes per length.
class Table {
 public:
  bool build(const std::uint8_t* lengths, int count, const std::array<std::uint8_t, 288>& extra) {
    extra_ = &extra;
    count_.fill(0);
    for (int s = 0; s < count; ++s) ++count_[lengths[s]];
    count_[0] = 0;
    int left = 1;
    for (int len = 1; len <= kMaxCodeBits; ++len) {
      left = 2 * left - count_[len];
      if (left < 0) return false;  // more codes than the lengths allow
    }
    left_ = left;
    std::array<std::uint16_t, kMaxCodeBits + 1> offset{};
    for (int len = 1; len < kMaxCodeBits; ++len) offset[len + 1] = offset[len] + count_[len];
    for (int s = 0; s < count; ++s)
      if (lengths[s] != 0) symbol_[offset[lengths[s]]++] = static_cast<std::uint16_t>(s);

    fast_.fill(0);
    std::uint32_t code = 0;
    int index = 0;
    for (int len = 1; len <= kFastBits; ++len) {
      for (int k = 0; k < count_[len]; ++k, ++code, ++index) {
        std::uint32_t reversed = 0;
        for (int b = 0; b < len; ++b) reversed |= ((code >> b) & 1u) << (len - 1 - b);
        int sym = symbol_[index];
        std::uint16_t entry = static_cast<std::uint16_t>(sym << 5 | (len + extra[sym]));
        for (std::size_t i = reversed; i < kFastSize; i += std::size_t{1} << len) fast_[i] = entry;
      }
      code <<= 1;
    }
    return true;
  }

  // Whether the code is one libdeflate also takes: complete, or empty, or a single code of one
  // bit. It refuses every other incomplete code, which the walker reads as far as it is used.
  bool acceptable() const {
    constexpr int kSpace = 1 << kMaxCodeBits;
    return left_ == 0 || left_ == kSpace || (count_[1] == 1 && left_ == kSpace / 2);
  }

  // The table entry for the next bits: the symbol shifted left by five above the code's length
  // plus the symbol's extra bits, or 0 where the code is longer than kFastBits (or none).
  static constexpr int kFastBits = 11;
  std::uint16_t lookup(std::size_t bits) const { return fast_[bits & (kFastSize - 1)]; }

  // The next symbol, its code and extra bits consumed, or -1 where the code has none; needs
  // 15 bits plus the extra bits in the reader.
  int decode(BitReader& in) const {
    std::uint64_t bits = in.peek();
    std::uint16_t e = fast_[bits & (kFastSize - 1)];
    if ((e & 31) != 0) {
      in.consume(e & 31u);
      return e >> 5;
    }
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= kMaxCodeBits; ++len) {
      code |= static_cast<int>((bits >> (len - 1)) & 1);
      int n = count_[len];
      if (code - first < n) {
        int sym = symbol_[index + code - first];
        in.consume(static_cast<unsigned>(len + (*extra_)[sym]));
        return sym;
      }
      index += n;
      first = (first + n) << 1;
      code <<= 1;
    }
    return -1;
  }

 private:
  static constexpr std::size_t kFastSize = std::size_t{1} << kFastBits;
  std::array<std::uint16_t, kFastSize> fast_{};
  std::array<std::uint16_t, kMaxCodeBits + 1> count_{};
  std::array<std::uint16_t, 288> symbol_{};  // the most codes a table holds
  const std::array<std::uint8_t, 288>* extra_ = &kNoExtra;
  int left_ = 0;  // code space unused, in units of the longest code
};

inline bool fixedTables(Table& litlen, Table& dist) {
  std::array<std::uint8_t, 288> l{};
  for (int s = 0; s < 288; ++s) l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  std::array<std::uint8_t, 30> d{};
  d.fill(5);
  return litlen.build(l.data(), 288, kLitlenExtra) && dist.build(d.data(), 30, kDistExtra);
}

inline bool dynamicTables(BitReader& in, Table& litlen, Table& dist, Table& lengthCode) {
  in.refill();
  int nlit = static_cast<int>(in.bits(5)) + 257;
  int ndist = static_cast<int>(in.bits(5)) + 1;
  int nclen = static_cast<int>(in.bits(4)) + 4;
  // Counts up to the field's limits are read; codes 286, 287, 30 and 31 fail only when used.
  if (nlit > 288 || ndist > 32) return false;
  std::array<std::uint8_t, 19> clen{};
  for (int k = 0; k < nclen; ++k) {
    if (k == 12) in.refill();  // 14 header bits and 19 three-bit lengths
    clen[kCodeLengthOrder[k]] = static_cast<std::uint8_t>(in.bits(3));
  }
  if (!lengthCode.build(clen.data(), 19, kNoExtra)) return false;
  std::array<std::uint8_t, 288 + 32> lengths{};
  int n = 0;
  while (n < nlit + ndist) {
    in.refill();
    int sym = lengthCode.decode(in);
    if (sym < 0 || in.pastEnd()) return false;
    if (sym < 16) {
      lengths[n++] = static_cast<std::uint8_t>(sym);
      continue;
    }
    int repeat = 0;
    std::uint8_t value = 0;
    if (sym == 16) {
      if (n == 0) return false;
      value = lengths[n - 1];
      repeat = 3 + static_cast<int>(in.bits(2));
    } else if (sym == 17) {
      repeat = 3 + static_cast<int>(in.bits(3));
    } else {
      repeat = 11 + static_cast<int>(in.bits(7));
    }
    if (n + repeat > nlit + ndist) return false;
    while (repeat-- > 0) lengths[n++] = value;
  }
  if (lengths[256] == 0) return false;  // no end-of-block code
  return litlen.build(lengths.data(), nlit, kLitlenExtra) &&
         dist.build(lengths.data() + nlit, ndist, kDistExtra);
}

}  // namespace img::png::huffman
