// The filter choice in GCC's portable vector types, for targets without the SSE2 set: eight
// bytes a step widened to 16-bit lanes, lowered to whatever vector unit the target has.
#include "image/png/png_filter.hpp"

#if IMG_VECTOR_TYPES

#include "image/png/png_filter_rows.hpp"

namespace img::png {

namespace {

// GCC vector extensions: portable across targets, lowered to SSE2 on plain x86-64.
// Eight bytes at a time are widened to 16-bit lanes so that a + b and the Paeth distances fit
// (128-bit vectors keep the helpers' calling convention the same on every x86-64).
typedef std::int16_t I16x8 __attribute__((vector_size(16)));
typedef std::uint8_t U8x8 __attribute__((vector_size(8)));

constexpr std::size_t kLanes = 8;
// Each lane adds at most 128 per step, so 16-bit lane sums are folded every 255 steps.
constexpr std::size_t kFoldSteps = 255;

inline I16x8 load(const std::uint8_t* p) {
  U8x8 v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_convertvector(v, I16x8);
}

inline void store(std::uint8_t* p, I16x8 v) {
  U8x8 b = __builtin_convertvector(v & 0xff, U8x8);
  std::memcpy(p, &b, sizeof b);
}

inline I16x8 absv(I16x8 v) { return v < 0 ? -v : v; }

// |d as a signed byte|: the low byte f of d stands for f or f - 256.
inline I16x8 absByte(I16x8 d) {
  I16x8 f = d & 0xff;
  I16x8 g = 256 - f;
  return f < g ? f : g;
}

inline std::uint64_t laneSum(I16x8 v) {
  std::uint64_t s = 0;
  for (std::size_t k = 0; k < kLanes; ++k) s += static_cast<std::uint16_t>(v[k]);
  return s;
}

void bestVectorTypes(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, int bpp,
                     std::uint8_t* out, std::uint8_t* scratch) {
  rows::Candidates k{scratch, n};
  std::uint8_t* sub = scratch;
  std::uint8_t* up = scratch + n;
  std::uint8_t* avg = scratch + 2 * n;
  std::uint8_t* pth = scratch + 3 * n;
  // Left neighbours through pointers into the zero lead: an unsigned index i - bpp would
  // wrap below zero on rows shorter than one vector step.
  const std::uint8_t* curLeft = cur - bpp;
  const std::uint8_t* prevLeft = prev - bpp;

  std::size_t i = 0;
  const std::size_t vectorEnd = n - n % kLanes;
  while (i < vectorEnd) {
    I16x8 s0{}, s1{}, s2{}, s3{}, s4{};
    std::size_t stop = i + kFoldSteps * kLanes < vectorEnd ? i + kFoldSteps * kLanes : vectorEnd;
    for (; i < stop; i += kLanes) {
      I16x8 x = load(cur + i);
      I16x8 a = load(curLeft + i);
      I16x8 b = load(prev + i);
      I16x8 c = load(prevLeft + i);
      I16x8 pa = absv(b - c);
      I16x8 pb = absv(a - c);
      I16x8 pc = absv(a + b - c - c);
      I16x8 pred = ((pa <= pb) & (pa <= pc)) ? a : (pb <= pc ? b : c);
      I16x8 dSub = x - a, dUp = x - b, dAvg = x - ((a + b) >> 1), dPth = x - pred;
      s0 += absByte(x);
      s1 += absByte(dSub);
      s2 += absByte(dUp);
      s3 += absByte(dAvg);
      s4 += absByte(dPth);
      store(sub + i, dSub);
      store(up + i, dUp);
      store(avg + i, dAvg);
      store(pth + i, dPth);
    }
    k.sums[0] += laneSum(s0);
    k.sums[1] += laneSum(s1);
    k.sums[2] += laneSum(s2);
    k.sums[3] += laneSum(s3);
    k.sums[4] += laneSum(s4);
  }
  rows::candidatesFrom(cur, prev, curLeft, prevLeft, i, k);
  rows::chooseInto(cur, k, out);
}

}  // namespace

const FilterKernels kVectorTypeFilterKernels = {bestVectorTypes};

}  // namespace img::png

#endif  // IMG_VECTOR_TYPES
