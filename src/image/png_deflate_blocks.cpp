// A deflate block walker: Huffman tables by full lookup, symbols consumed and never expanded.
#include "image/png_deflate_blocks.hpp"

#include <array>
#include <cstring>

namespace img::png {

namespace {

constexpr int kMaxCodeBits = 15;

// Extra bits of length symbols 257..285 and of distance symbols 0..29.
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1,
                                                       1, 1, 2, 2, 2, 2, 3, 3, 3, 3,
                                                       4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint8_t, 30> kDistanceExtra = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,
                                                         4, 4, 5, 5, 6, 6, 7,  7,  8,  8,
                                                         9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which code length code lengths are sent.
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

class BitReader {
 public:
  BitReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  // The next 56 bits, zeros past the end (reading them is caught by overrun()).
  std::uint64_t peek() const {
    std::size_t byte = pos_ >> 3;
    std::uint64_t v = 0;
    if (byte + 8 <= size_) {
      std::memcpy(&v, data_ + byte, 8);  // little-endian x86-64, as deflate packs bits
    } else {
      for (std::size_t k = 0; byte + k < size_ && k < 8; ++k)
        v |= std::uint64_t{data_[byte + k]} << (8 * k);
    }
    return v >> (pos_ & 7);
  }
  std::uint32_t bits(int n) {
    std::uint32_t v = static_cast<std::uint32_t>(peek() & ((std::uint64_t{1} << n) - 1));
    pos_ += static_cast<std::size_t>(n);
    return v;
  }
  void skip(std::size_t n) { pos_ += n; }
  void alignToByte() { pos_ = (pos_ + 7) & ~std::size_t{7}; }
  std::size_t pos() const { return pos_; }
  bool overrun() const { return pos_ > size_ * 8; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// A canonical Huffman code: codes of up to kFastBits bits are read by indexing with the next
// bits (each entry the symbol in its high bits and the length in its low four, 0 for none);
// longer ones, rare, bit by bit from the counts of codes per length.
class Table {
 public:
  bool build(const std::uint8_t* lengths, int count) {
    count_.fill(0);
    for (int s = 0; s < count; ++s) ++count_[lengths[s]];
    count_[0] = 0;
    int left = 1;
    for (int len = 1; len <= kMaxCodeBits; ++len) {
      left = 2 * left - count_[len];
      if (left < 0) return false;  // more codes than the lengths allow
    }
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
        std::uint16_t entry = static_cast<std::uint16_t>(symbol_[index] << 4 | len);
        for (std::size_t i = reversed; i < kFastSize; i += std::size_t{1} << len) fast_[i] = entry;
      }
      code <<= 1;
    }
    return true;
  }

  // The next symbol, or -1 where the code has none.
  int decode(BitReader& in) const {
    std::uint64_t bits = in.peek();
    std::uint16_t e = fast_[bits & (kFastSize - 1)];
    if ((e & 15) != 0) {
      in.skip(e & 15);
      return e >> 4;
    }
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= kMaxCodeBits; ++len) {
      code |= static_cast<int>((bits >> (len - 1)) & 1);
      int n = count_[len];
      if (code - first < n) {
        in.skip(static_cast<std::size_t>(len));
        return symbol_[index + code - first];
      }
      index += n;
      first = (first + n) << 1;
      code <<= 1;
    }
    return -1;
  }

 private:
  static constexpr int kFastBits = 10;
  static constexpr std::size_t kFastSize = std::size_t{1} << kFastBits;
  std::array<std::uint16_t, kFastSize> fast_{};
  std::array<std::uint16_t, kMaxCodeBits + 1> count_{};
  std::array<std::uint16_t, 288> symbol_{};  // the most codes a table holds
};

bool fixedTables(Table& litlen, Table& dist) {
  std::array<std::uint8_t, 288> l{};
  for (int s = 0; s < 288; ++s) l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  std::array<std::uint8_t, 30> d{};
  d.fill(5);
  return litlen.build(l.data(), 288) && dist.build(d.data(), 30);
}

bool dynamicTables(BitReader& in, Table& litlen, Table& dist, Table& lengthCode) {
  int nlit = static_cast<int>(in.bits(5)) + 257;
  int ndist = static_cast<int>(in.bits(5)) + 1;
  int nclen = static_cast<int>(in.bits(4)) + 4;
  // Counts up to the field's limits are read; codes 286, 287, 30 and 31 fail only when used.
  if (nlit > 288 || ndist > 32) return false;
  std::array<std::uint8_t, 19> clen{};
  for (int k = 0; k < nclen; ++k) clen[kCodeLengthOrder[k]] = static_cast<std::uint8_t>(in.bits(3));
  if (!lengthCode.build(clen.data(), 19)) return false;
  std::array<std::uint8_t, 288 + 32> lengths{};
  int n = 0;
  while (n < nlit + ndist) {
    int sym = lengthCode.decode(in);
    if (sym < 0 || in.overrun()) return false;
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
  return litlen.build(lengths.data(), nlit) && dist.build(lengths.data() + nlit, ndist);
}

// Walks the codes of one Huffman-coded block through its end-of-block code.
bool walkCodes(BitReader& in, const Table& litlen, const Table& dist) {
  for (;;) {
    int sym = litlen.decode(in);
    if (sym < 0 || in.overrun()) return false;
    if (sym < 256) continue;
    if (sym == 256) return true;
    if (sym > 285) return false;
    in.skip(kLengthExtra[sym - 257]);
    int d = dist.decode(in);
    if (d < 0 || d >= 30) return false;
    in.skip(kDistanceExtra[d]);
  }
}

}  // namespace

std::optional<FinalBlock> findFinalBlock(const std::uint8_t* data, std::size_t size) {
  BitReader in(data, size);
  Table litlen, dist, lengthCode;
  for (;;) {
    std::size_t header = in.pos();
    bool final = in.bits(1) != 0;
    std::uint32_t type = in.bits(2);
    if (type == 0) {
      in.alignToByte();
      std::uint32_t len = in.bits(16);
      std::uint32_t nlen = in.bits(16);
      if ((len ^ 0xffffu) != nlen) return std::nullopt;
      in.skip(std::size_t{len} * 8);
    } else if (type == 1) {
      if (!fixedTables(litlen, dist) || !walkCodes(in, litlen, dist)) return std::nullopt;
    } else if (type == 2) {
      if (!dynamicTables(in, litlen, dist, lengthCode) || !walkCodes(in, litlen, dist))
        return std::nullopt;
    } else {
      return std::nullopt;
    }
    if (in.overrun()) return std::nullopt;
    if (final) return FinalBlock{header, in.pos()};
  }
}

}  // namespace img::png
