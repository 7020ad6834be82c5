// How the resampler's kernels turn weighted sums into samples, shared by both kernel sets.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "image/image.hpp"
#include "image/resample/lanczos_weights.hpp"

namespace img {

inline constexpr float kMax16f = kMax16;

// A fixed-point sum of 8-bit samples, rounded half up and clamped to 0..255.
inline std::uint8_t clampRound8(int acc) {
  return static_cast<std::uint8_t>(
      std::clamp((acc + (1 << (kWeightBits - 1))) >> kWeightBits, 0, 255));
}

// Rounds to nearest even, as the vector conversion does, so that a sample comes out the same
// whichever kernel computed it.
inline std::uint16_t clampRound16(float v) {
  return static_cast<std::uint16_t>(std::lrint(std::clamp(v, 0.0f, kMax16f)));
}

// Sample x of a target row from taps source rows, for the samples after the last whole vector.
inline std::uint8_t verticalSample8(const std::uint8_t* const* rows, const std::int16_t* w,
                                    int taps, std::size_t x) {
  int acc = 0;
  for (int k = 0; k < taps; ++k) acc += w[k] * rows[k][x];
  return clampRound8(acc);
}

inline std::uint16_t verticalSample16(const std::uint16_t* const* rows, const float* w, int taps,
                                      std::size_t x) {
  float acc = 0.0f;
  for (int k = 0; k < taps; ++k) acc += w[k] * static_cast<float>(rows[k][x]);
  return clampRound16(acc);
}

}  // namespace img
