// The block coder: zig-zag order, DC difference, AC runs with ZRL and EOB.
#include "image/jpeg/jpeg_huffman.hpp"

#include "image/jpeg/jpeg_zigzag.hpp"

namespace img::jpeg {

namespace {

constexpr int kZrl = 0xF0;
constexpr int kEob = 0x00;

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

  int run = 0;
  for (int k = 1; k < 64; ++k) {
    int v = block[kZigZag[k]];
    if (v == 0) {
      ++run;
      continue;
    }
    for (; run >= 16; run -= 16) out.put(ac.code[kZrl], ac.length[kZrl]);
    int bits = category(v);
    int symbol = (run << 4) | bits;
    out.put((ac.code[symbol] << bits) | magnitudeBits(v, bits), ac.length[symbol] + bits);
    run = 0;
  }
  if (run > 0) out.put(ac.code[kEob], ac.length[kEob]);
}

}  // namespace img::jpeg
