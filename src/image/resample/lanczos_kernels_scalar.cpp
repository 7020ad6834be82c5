// The resampler's scalar kernels: plain C++ for every machine, summing in the vector kernels'
// order so that both give the same samples.
#include "image/resample/lanczos_kernels.hpp"

#include <array>

#include "image/image.hpp"
#include "image/pixel_rows.hpp"
#include "image/resample/lanczos_samples.hpp"

namespace img {

namespace {

// The 16-bit one-channel vector kernel keeps this many partial sums, tap k in sum k % lanes, and
// adds them pairwise at the end; float addition is not associative, so the scalar one does too.
constexpr std::size_t kSumLanes = 4;

// Adds the upper two sums to the lower two first, then joins the two results. The grouping is part
// of the result: adding s[0] to s[3] from left to right can round differently in the last bit.
float laneTotal(const std::array<float, kSumLanes>& s) { return (s[0] + s[2]) + (s[1] + s[3]); }

// start counts pixels while row counts samples, hence the factor: a start of 5 with four channels
// gives sample 20.
const std::uint8_t* pixelAt(const std::uint8_t* row, const WeightTable& t, int i, int channels) {
  return row + static_cast<std::size_t>(channels) * t.start[static_cast<std::size_t>(i)];
}

const std::uint16_t* pixelAt(const std::uint16_t* row, const WeightTable& t, int i, int channels) {
  return row + static_cast<std::size_t>(channels) * t.start[static_cast<std::size_t>(i)];
}

// The table holds its weights back to back, taps per target pixel, so with 8 taps those of target
// 3 begin at index 24.
const std::int16_t* fixedOf(const WeightTable& t, int i) {
  return t.fixed.data() + static_cast<std::size_t>(i) * t.taps;
}

const float* weightsOf(const WeightTable& t, int i) {
  return t.weights.data() + static_cast<std::size_t>(i) * t.taps;
}

void horizontal8x1(const std::uint8_t* row, const WeightTable& t, int dstLen, std::uint8_t* out) {
  for (int i = 0; i < dstLen; ++i) {
    const std::uint8_t* p = pixelAt(row, t, i, 1);
    const std::int16_t* w = fixedOf(t, i);
    int acc = 0;
    // Integer sums don't depend on order, so one accumulator matches the vector kernels without
    // lanes. A product is at most 255 * 32768 = 8355840 in magnitude, so even 256 taps fit an int.
    for (int k = 0; k < t.taps; ++k) acc += w[k] * p[k];
    out[i] = clampRound8(acc);
  }
}

// The scalar kernel reads the table's own weights.
std::vector<std::int16_t> prepare8x4(const WeightTable&) { return {}; }

// The prepared weights go unread, so the empty vector from prepare8x4 is enough here.
void horizontal8x4(const std::uint8_t* row, const WeightTable& t, const std::int16_t*, int dstLen,
                   std::uint8_t* out) {
  for (int i = 0; i < dstLen; ++i, out += kRgbaChannels) {
    const std::uint8_t* p = pixelAt(row, t, i, kRgbaChannels);
    const std::int16_t* w = fixedOf(t, i);
    std::array<int, kRgbaChannels> acc{};
    for (int k = 0; k < t.taps; ++k, p += kRgbaChannels)
      for (int c = 0; c < kRgbaChannels; ++c) acc[c] += w[k] * p[c];
    for (int c = 0; c < kRgbaChannels; ++c) out[c] = clampRound8(acc[c]);
  }
}

void horizontal16x1(const std::uint16_t* row, const WeightTable& t, int dstLen,
                    std::uint16_t* out) {
  for (int i = 0; i < dstLen; ++i) {
    const std::uint16_t* p = pixelAt(row, t, i, 1);
    const float* w = weightsOf(t, i);
    std::array<float, kSumLanes> acc{};
    // With 8 taps, sum 1 takes taps 1 and 5. The samples convert exactly, as a float holds every
    // 16-bit integer; rounding enters with the products and sums.
    for (int k = 0; k < t.taps; ++k)
      acc[static_cast<std::size_t>(k) % kSumLanes] += static_cast<float>(p[k]) * w[k];
    out[i] = clampRound16(laneTotal(acc));
  }
}

void horizontal16x4(const std::uint16_t* row, const WeightTable& t, int dstLen,
                    std::uint16_t* out) {
  for (int i = 0; i < dstLen; ++i, out += kRgbaChannels) {
    const std::uint16_t* p = pixelAt(row, t, i, kRgbaChannels);
    const float* w = weightsOf(t, i);
    std::array<float, kRgbaChannels> acc{};
    // Each channel has a single sum that takes its taps in ascending order, so no lanes are folded
    // at the end.
    for (int k = 0; k < t.taps; ++k, p += kRgbaChannels)
      for (int c = 0; c < kRgbaChannels; ++c) acc[c] += static_cast<float>(p[c]) * w[k];
    for (int c = 0; c < kRgbaChannels; ++c) out[c] = clampRound16(acc[c]);
  }
}

// n counts samples, not pixels: an RGBA row 100 pixels wide needs n = 400. The AVX2 kernel
// finishes its last n % 32 samples with the same verticalSample8, so a change there reaches both
// sets.
void vertical8(const std::uint8_t* const* rows, const std::int16_t* w, int taps, std::size_t n,
               std::uint8_t* out) {
  for (std::size_t x = 0; x < n; ++x) out[x] = verticalSample8(rows, w, taps, x);
}

void vertical16(const std::uint16_t* const* rows, const float* w, int taps, std::size_t n,
                std::uint16_t* out) {
  for (std::size_t x = 0; x < n; ++x) out[x] = verticalSample16(rows, w, taps, x);
}

}  // namespace

// The initializers are positional and follow the field order of LanczosKernels. A namespace-scope
// const is internal by default; the extern declaration in the header is what lets other sources
// link to this one.
const LanczosKernels kScalarLanczosKernels{horizontal8x1,  prepare8x4,     horizontal8x4,
                                           horizontal16x1, horizontal16x4, vertical8,
                                           vertical16,     premultiplyRow8};

}  // namespace img
