// The scalar filter candidates of a stretch of a row and the choice among them, for both
// kernel sets: the vector set keeps it for the bytes after its last whole vector step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace img::png::rows {

// |d| with d read as a signed 8-bit number.
inline int absByte(int d) {
  int f = d & 0xff;
  return f < 128 ? f : 256 - f;
}

// Written as selects, not branches: which predictor wins is as random as the pixels.
inline int paethPredictor(int a, int b, int c) {
  int pa = b - c < 0 ? c - b : b - c;
  int pb = a - c < 0 ? c - a : a - c;
  int pc = a + b - 2 * c < 0 ? 2 * c - a - b : a + b - 2 * c;
  int bOrC = pb <= pc ? b : c;
  return pa <= pb && pa <= pc ? a : bOrC;
}

// The four filtered candidates of a row (Sub, Up, Average, Paeth, each n bytes one after
// another in scratch) and the five sums.
struct Candidates {
  std::uint8_t* scratch;
  std::size_t n;
  std::uint64_t sums[5] = {0, 0, 0, 0, 0};
};

// Bytes [from, n) of every candidate, adding to the sums. curLeft and prevLeft are the rows
// moved back one pixel, pointing into their zero lead for the first pixel.
inline void candidatesFrom(const std::uint8_t* cur, const std::uint8_t* prev,
                           const std::uint8_t* curLeft, const std::uint8_t* prevLeft,
                           std::size_t from, Candidates& k) {
  std::uint8_t* sub = k.scratch;
  std::uint8_t* up = sub + k.n;
  std::uint8_t* avg = up + k.n;
  std::uint8_t* pth = avg + k.n;
  for (std::size_t i = from; i < k.n; ++i) {
    int x = cur[i], a = curLeft[i], b = prev[i], c = prevLeft[i];
    int dSub = x - a, dUp = x - b, dAvg = x - ((a + b) >> 1), dPth = x - paethPredictor(a, b, c);
    k.sums[0] += absByte(x);
    k.sums[1] += absByte(dSub);
    k.sums[2] += absByte(dUp);
    k.sums[3] += absByte(dAvg);
    k.sums[4] += absByte(dPth);
    sub[i] = static_cast<std::uint8_t>(dSub);
    up[i] = static_cast<std::uint8_t>(dUp);
    avg[i] = static_cast<std::uint8_t>(dAvg);
    pth[i] = static_cast<std::uint8_t>(dPth);
  }
}

// The type whose sum is smallest; the lower type wins a tie.
inline int bestType(const Candidates& k) {
  int best = 0;
  for (int t = 1; t < 5; ++t)
    if (k.sums[t] < k.sums[best]) best = t;
  return best;
}

// Bytes [from, n) of candidate `type` into out[1 + from ...], the row itself for type 0.
inline void copyTail(const std::uint8_t* cur, const Candidates& k, int type, std::size_t from,
                     std::uint8_t* out) {
  const std::uint8_t* chosen = type == 0 ? cur : k.scratch + (type - 1) * k.n;
  std::memcpy(out + 1 + from, chosen + from, k.n - from);
}

// The type byte and the winning candidate into out.
inline void chooseInto(const std::uint8_t* cur, const Candidates& k, std::uint8_t* out) {
  int best = bestType(k);
  out[0] = static_cast<std::uint8_t>(best);
  copyTail(cur, k, best, 0, out);
}

}  // namespace img::png::rows
