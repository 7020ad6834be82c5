// The block coder: zig-zag order, DC difference, AC runs with ZRL and EOB.
#include "image/jpeg_huffman.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace img::jpeg {

namespace {

// Natural-order index of each zig-zag position.
constexpr std::array<std::uint8_t, 64> kNatural = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

constexpr int kZrl = 0xF0;
constexpr int kEob = 0x00;

// Bit k of kZigZagBits[i][b] is set when zig-zag position k is natural position 8i + j for a
// bit j set in b: eight lookups turn a natural-order mask into a zig-zag one.
struct ZigZagBits {
  std::uint64_t table[8][256];
};

constexpr ZigZagBits makeZigZagBits() {
  ZigZagBits z{};
  std::uint8_t zigzagOf[64] = {};
  for (int k = 0; k < 64; ++k) zigzagOf[kNatural[k]] = static_cast<std::uint8_t>(k);
  for (int i = 0; i < 8; ++i)
    for (int b = 0; b < 256; ++b)
      for (int j = 0; j < 8; ++j)
        if (b & (1 << j)) z.table[i][b] |= std::uint64_t{1} << zigzagOf[8 * i + j];
  return z;
}

constexpr ZigZagBits kZigZagBits = makeZigZagBits();

// Bit n set when natural-order coefficient n is not zero.
std::uint64_t nonZeroMask(const std::int16_t* block) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  std::uint64_t mask = 0;
  for (int i = 0; i < 64; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i + 8));
    __m128i zeros = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
    std::uint32_t bits = ~static_cast<std::uint32_t>(_mm_movemask_epi8(zeros)) & 0xFFFF;
    mask |= static_cast<std::uint64_t>(bits) << i;
  }
  return mask;
#else
  std::uint64_t mask = 0;
  for (int n = 0; n < 64; ++n) mask |= static_cast<std::uint64_t>(block[n] != 0) << n;
  return mask;
#endif
}

std::uint64_t zigZagMask(std::uint64_t natural) {
  const auto& t = kZigZagBits.table;
  return (t[0][natural & 0xFF] | t[1][(natural >> 8) & 0xFF]) |
         (t[2][(natural >> 16) & 0xFF] | t[3][(natural >> 24) & 0xFF]) |
         (t[4][(natural >> 32) & 0xFF] | t[5][(natural >> 40) & 0xFF]) |
         (t[6][(natural >> 48) & 0xFF] | t[7][natural >> 56]);
}

// The magnitude category of v and its bits as T.81 codes them (negative values as v - 1).
inline int category(int v) {
  unsigned a = static_cast<unsigned>(v < 0 ? -v : v);
  return a ? 32 - __builtin_clz(a) : 0;
}

inline std::uint32_t magnitudeBits(int v, int n) {
  return static_cast<std::uint32_t>(v < 0 ? v - 1 : v) & ((1u << n) - 1);
}

}  // namespace

HuffmanCodes deriveCodes(const std::uint8_t (&bits)[17], const std::uint8_t* values) {
  HuffmanCodes out;
  std::uint32_t code = 0;
  int k = 0;
  for (int length = 1; length <= 16; ++length) {
    for (int i = 0; i < bits[length]; ++i, ++k, ++code) {
      out.code[values[k]] = code;
      out.length[values[k]] = static_cast<std::uint8_t>(length);
    }
    code <<= 1;
  }
  return out;
}

void encodeBlock(BitWriter& out, const std::int16_t* block, int& predictor, const HuffmanCodes& dc,
                 const HuffmanCodes& ac) {
  int diff = block[0] - predictor;
  predictor = block[0];
  int n = category(diff);
  out.put((dc.code[n] << n) | magnitudeBits(diff, n), dc.length[n] + n);

  std::uint64_t mask = zigZagMask(nonZeroMask(block)) & ~std::uint64_t{1};
  int last = 0;
  while (mask) {
    int k = __builtin_ctzll(mask);
    mask &= mask - 1;
    int run = k - last - 1;
    for (; run >= 16; run -= 16) out.put(ac.code[kZrl], ac.length[kZrl]);
    int v = block[kNatural[k]];
    int bits = category(v);
    int symbol = (run << 4) | bits;
    out.put((ac.code[symbol] << bits) | magnitudeBits(v, bits), ac.length[symbol] + bits);
    last = k;
  }
  if (last != 63) out.put(ac.code[kEob], ac.length[kEob]);
}

}  // namespace img::jpeg
