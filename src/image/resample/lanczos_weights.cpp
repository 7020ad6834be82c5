// Lanczos-3 kernel evaluation and weight-table construction.
#include "image/resample/lanczos_weights.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <numbers>
#include <numeric>

namespace img {

namespace {

constexpr double kSincOne = 0.0001220703;  // sinc is 1 where pi |x| is below this

// The weights of one window: the kernel's arguments, its values normalised, and the same in
// fixed point.
struct Window {
  std::vector<double> x, w;
  std::vector<int> fixed;
};

// The weights of one target sample over source positions first, first + 1, ..., normalised,
// and the same in fixed point with the rounding remainder on the largest weight. At a rational
// scale the windows repeat with a short period (every sample at 5 : 1, every second at 5 : 2),
// so the last few are kept and a window whose kernel arguments are bit for bit those of a kept
// one takes its weights instead of a sine per tap again.
struct RawWeights {
  long long first = 0;
  std::vector<double> w;
  std::vector<int> fixed;

  void compute(double centre, double stretch) {
    const double support = 3.0 * stretch;
    first = static_cast<long long>(std::floor(centre - support));
    const long long last = static_cast<long long>(std::ceil(centre + support));
    x.clear();
    for (long long j = first; j <= last; ++j)
      x.push_back((static_cast<double>(j) - centre) / stretch);
    for (const Window& k : kept) {
      if (k.x != x) continue;
      w = k.w;
      fixed = k.fixed;
      return;
    }
    if (!weigh(centre)) return;  // the fallback's weights depend on more than the arguments
    Window& slot = kept[next++ % kept.size()];
    slot.x = x;
    slot.w = w;
    slot.fixed = fixed;
  }

 private:
  std::vector<double> x;
  std::array<Window, 4> kept;
  std::size_t next = 0;

  // False when the kernel weights summed to zero and the nearest sample was kept instead.
  bool weigh(double centre) {
    w.clear();
    fixed.clear();
    double sum = 0.0;
    bool plain = true;
    for (double v : x) {
      w.push_back(lanczos3(v));
      sum += w.back();
    }
    if (sum == 0.0) {
      // Not reachable with Lanczos-3 weights (the central lobe dominates); keep the nearest.
      w.assign(w.size(), 0.0);
      w[static_cast<std::size_t>(std::llround(centre) - first)] = 1.0;
      sum = 1.0;
      plain = false;
    }
    std::size_t biggest = 0;
    int fixedSum = 0;
    for (std::size_t k = 0; k < w.size(); ++k) {
      w[k] /= sum;
      fixed.push_back(static_cast<int>(std::lround(w[k] * kWeightOne)));
      fixedSum += fixed[k];
      if (fixed[k] > fixed[biggest]) biggest = k;
    }
    // A constant image must stay exactly constant, so the fixed weights sum to kWeightOne.
    fixed[biggest] += kWeightOne - fixedSum;
    return plain;
  }
};

// What the header promises of a table: a window of `taps` (a multiple of tapAlign) per target
// sample, its fixed weights summing to kWeightOne, and inside an axis that has room for it.
[[maybe_unused]] bool keepsItsPromises(const WeightTable& t, int stored, int dstLen, int tapAlign) {
  const std::size_t taps = static_cast<std::size_t>(t.taps);
  if (t.taps <= 0 || t.taps % tapAlign != 0 || t.start.size() != static_cast<std::size_t>(dstLen) ||
      t.fixed.size() != t.start.size() * taps || t.weights.size() != t.fixed.size())
    return false;
  for (std::size_t i = 0; i < t.start.size(); ++i) {
    const auto row = t.fixed.begin() + static_cast<std::ptrdiff_t>(i * taps);
    if (std::accumulate(row, row + static_cast<std::ptrdiff_t>(taps), 0) != kWeightOne)
      return false;
    if (t.start[i] < 0 || (stored >= t.taps && t.start[i] + t.taps > stored)) return false;
  }
  return true;
}

}  // namespace

// sinc(x) sinc(x / 3) with one sine: for t = pi |x| / 3, sin(3t) = sin(t) (3 - 4 sin(t)^2).
double lanczos3(double x) {
  if (!(x > -3.0 && x < 3.0)) return 0.0;
  const double px = std::numbers::pi * std::abs(x);
  if (px < kSincOne) return 1.0;
  if (px < 3.0 * kSincOne) return std::sin(px) / px;  // sinc(x / 3) is still 1 here
  const double t = px / 3.0;
  const double s = std::sin(t);
  return s * (3.0 - 4.0 * s * s) / px * (s / t);
}

WeightTable buildWeights(int srcLen, int dstLen, double scale, int blockDiv, int tapAlign) {
  assert(srcLen > 0 && dstLen > 0 && scale > 0.0 && blockDiv > 0 && tapAlign > 0);
  const int stored = (srcLen + blockDiv - 1) / blockDiv;
  // Reducing stretches the kernel over `scale` source pixels; enlarging keeps it at unit scale.
  const double stretch = std::max(scale, 1.0);

  // Each target sample's weights folded onto stored samples lo[i], lo[i] + 1, ..., kept flat at
  // offset[i] with count[i] entries.
  std::vector<int> lo(static_cast<std::size_t>(dstLen)), count(lo.size());
  std::vector<std::size_t> offset(lo.size());
  std::vector<double> folded;
  std::vector<int> foldedFixed;
  RawWeights r;
  int maxTaps = 1;
  for (std::size_t i = 0; i < lo.size(); ++i) {
    r.compute(scale * (static_cast<double>(i) + 0.5) - 0.5, stretch);
    auto storedIndex = [&](std::size_t k) {
      long long j = r.first + static_cast<long long>(k);
      return static_cast<int>(std::clamp<long long>(j, 0, srcLen - 1) / blockDiv);
    };
    // Folding happens after quantisation, so a subsampled plane gets exactly the integer weights
    // that the plane repeated over its blocks would get.
    int first = storedIndex(0);
    std::size_t base = folded.size();
    folded.resize(base + static_cast<std::size_t>(storedIndex(r.w.size() - 1) - first + 1), 0.0);
    foldedFixed.resize(folded.size(), 0);
    for (std::size_t k = 0; k < r.w.size(); ++k) {
      std::size_t at = base + static_cast<std::size_t>(storedIndex(k) - first);
      folded[at] += r.w[k];
      foldedFixed[at] += r.fixed[k];
    }
    // Kernel zeros at the window's ends need no taps.
    std::size_t end = folded.size();
    while (end - base > 1 && folded[end - 1] == 0.0 && foldedFixed[end - 1] == 0) --end;
    while (end - base > 1 && folded[base] == 0.0 && foldedFixed[base] == 0) {
      ++base;
      ++first;
    }
    lo[i] = first;
    offset[i] = base;
    count[i] = static_cast<int>(end - base);
    maxTaps = std::max(maxTaps, count[i]);
  }

  WeightTable t;
  t.taps = (maxTaps + tapAlign - 1) / tapAlign * tapAlign;
  t.start.resize(lo.size());
  t.weights.assign(lo.size() * static_cast<std::size_t>(t.taps), 0.0f);
  t.fixed.assign(t.weights.size(), 0);
  for (std::size_t i = 0; i < lo.size(); ++i) {
    // Shift the window left at the far edge so a full-width read stays inside the axis.
    int start = std::max(0, std::min(lo[i], stored - t.taps));
    t.start[i] = start;
    std::size_t row =
        i * static_cast<std::size_t>(t.taps) + static_cast<std::size_t>(lo[i] - start);
    for (int k = 0; k < count[i]; ++k) {
      t.weights[row + static_cast<std::size_t>(k)] =
          static_cast<float>(folded[offset[i] + static_cast<std::size_t>(k)]);
      t.fixed[row + static_cast<std::size_t>(k)] =
          static_cast<std::int16_t>(foldedFixed[offset[i] + static_cast<std::size_t>(k)]);
    }
  }
  assert(keepsItsPromises(t, stored, dstLen, tapAlign));
  return t;
}

}  // namespace img
