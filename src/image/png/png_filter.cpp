// The filter candidates of a row computed in one vectorised pass, and the choice between them.
#include "image/png/png_filter.hpp"

#include <cstring>

#include "image/simd.hpp"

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

inline int absByte(int d) {
  int f = d & 0xff;
  return f < 128 ? f : 256 - f;
}

inline int paeth(int a, int b, int c) {
  int pa = b - c < 0 ? c - b : b - c;
  int pb = a - c < 0 ? c - a : a - c;
  int pc = a + b - 2 * c < 0 ? 2 * c - a - b : a + b - 2 * c;
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

}  // namespace

void filterRowBest(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, int bpp,
                   std::uint8_t* out, std::uint8_t* scratch) {
  std::uint8_t* sub = scratch;
  std::uint8_t* up = scratch + n;
  std::uint8_t* avg = scratch + 2 * n;
  std::uint8_t* pth = scratch + 3 * n;
  std::uint64_t sums[5] = {0, 0, 0, 0, 0};
  // Left neighbours through pointers into the zero lead: an unsigned index i - bpp would
  // wrap below zero on rows shorter than one vector step.
  const std::uint8_t* curLeft = cur - bpp;
  const std::uint8_t* prevLeft = prev - bpp;

  std::size_t i = 0;
  const std::size_t vectorEnd = IMG_VECTOR_TYPES ? n - n % kLanes : 0;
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
    sums[0] += laneSum(s0);
    sums[1] += laneSum(s1);
    sums[2] += laneSum(s2);
    sums[3] += laneSum(s3);
    sums[4] += laneSum(s4);
  }
  for (; i < n; ++i) {
    int x = cur[i], a = curLeft[i], b = prev[i], c = prevLeft[i];
    int dSub = x - a, dUp = x - b, dAvg = x - ((a + b) >> 1), dPth = x - paeth(a, b, c);
    sums[0] += absByte(x);
    sums[1] += absByte(dSub);
    sums[2] += absByte(dUp);
    sums[3] += absByte(dAvg);
    sums[4] += absByte(dPth);
    sub[i] = static_cast<std::uint8_t>(dSub);
    up[i] = static_cast<std::uint8_t>(dUp);
    avg[i] = static_cast<std::uint8_t>(dAvg);
    pth[i] = static_cast<std::uint8_t>(dPth);
  }

  int best = 0;
  for (int t = 1; t < 5; ++t)
    if (sums[t] < sums[best]) best = t;
  out[0] = static_cast<std::uint8_t>(best);
  const std::uint8_t* chosen = best == 0 ? cur : scratch + (best - 1) * n;
  std::memcpy(out + 1, chosen, n);
}

}  // namespace img::png
