// Baseline Huffman coding of quantized blocks, bit for bit as libjpeg's own coder writes them.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace img::jpeg {

// Code and length of every symbol of one table (length 0: not in the table).
struct HuffmanCodes {
  std::array<std::uint32_t, 256> code{};
  std::array<std::uint8_t, 256> length{};
};

// The canonical codes of a DHT table: `bits[1..16]` codes of each length, `values` in order.
HuffmanCodes deriveCodes(const std::uint8_t (&bits)[17], const std::uint8_t* values);

// A bit string written most significant bit first, without byte stuffing.
class BitWriter {
 public:
  // Room for any one MCU of baseline data (ten blocks of at most 1.8 kbit).
  static constexpr std::size_t kMcuBytes = 2560;

  void clear() {
    used_ = 0;
    acc_ = 0;
    free_ = 64;
  }

  // Makes room for one more MCU; call before coding it.
  void reserveMcu() {
    if (bytes_.size() - used_ < kMcuBytes + 8)
      bytes_.resize(std::max<std::size_t>(bytes_.size() * 2, 4 * kMcuBytes));
  }

  // Appends the low n bits of v (n <= 32; v has no higher bits set).
  void put(std::uint32_t v, int n) {
    if (n < free_) {
      acc_ = (acc_ << n) | v;
      free_ -= n;
      return;
    }
    int over = n - free_;
    std::uint64_t word = (acc_ << free_) | (static_cast<std::uint64_t>(v) >> over);
    word = __builtin_bswap64(word);  // most significant byte first
    std::memcpy(bytes_.data() + used_, &word, 8);
    used_ += 8;
    acc_ = over ? (v & ((1u << over) - 1)) : 0;
    free_ = 64 - over;
  }

  std::uint64_t bitLength() const { return used_ * 8 + static_cast<unsigned>(64 - free_); }

  // Writes out the bits still held, the last byte filled up with zero bits. Afterwards bytes()
  // holds finishedBits() bits, and put() may not be called before clear().
  void finish() {
    reserveMcu();
    bits_ = bitLength();
    std::uint64_t word = free_ < 64 ? acc_ << free_ : 0;
    std::size_t tail = static_cast<std::size_t>(64 - free_ + 7) / 8;
    for (std::size_t i = 0; i < tail; ++i)
      bytes_[used_ + i] = static_cast<std::uint8_t>(word >> (56 - 8 * i));
    used_ += tail;
    acc_ = 0;
    free_ = 64;
  }

  const std::uint8_t* bytes() const { return bytes_.data(); }
  std::uint64_t finishedBits() const { return bits_; }

 private:
  std::vector<std::uint8_t> bytes_;  // its size is the room; used_ bytes hold bits
  std::size_t used_ = 0;
  std::uint64_t acc_ = 0;
  int free_ = 64;
  std::uint64_t bits_ = 0;
};

// Codes one block of 64 quantized coefficients in natural order: the DC difference to
// `predictor` (which becomes this block's DC), then the AC run lengths.
void encodeBlock(BitWriter& out, const std::int16_t* block, int& predictor, const HuffmanCodes& dc,
                 const HuffmanCodes& ac);

}  // namespace img::jpeg
