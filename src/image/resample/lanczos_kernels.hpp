// The resampler's pixel kernels, one row of one pass each: AVX2, SSE2 and scalar sets that give
// the same samples bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/resample/lanczos_weights.hpp"
#include "image/simd.hpp"

namespace img {

// Tap counts the kernels step by: a multiple of the samples one vector load covers. Both sets
// read tables built with these, so that they sum the same products in the same order.
inline constexpr int kColumnTapAlign8x1 = 8;   // 8-bit, one channel
inline constexpr int kColumnTapAlign8x4 = 4;   // 8-bit, four interleaved channels
inline constexpr int kColumnTapAlign16x1 = 4;  // 16-bit, one channel
inline constexpr int kColumnTapAlign16x4 = 1;  // 16-bit, four interleaved channels
inline constexpr int kRowTapAlign8 = 2;        // 8-bit vertical pass: source rows in pairs
inline constexpr int kRowTapAlign16 = 1;

// Horizontal kernels write target samples 0 .. dstLen - 1 of one row; target pixel i reads the
// source pixels start[i] .. start[i] + taps - 1 of `row`, which must hold them all. Vertical
// kernels write the n samples of one target row from `taps` source rows and their weights w.
// 8-bit kernels sum the fixed-point weights and round half up, 16-bit kernels sum the float
// weights in single precision and round half to even; both clamp to the sample range.
struct LanczosKernels {
  // One 8-bit channel.
  void (*horizontal8x1)(const std::uint8_t* row, const WeightTable& t, int dstLen,
                        std::uint8_t* out);
  // The column weights of a four-channel 8-bit pass in the layout horizontal8x4 reads; made
  // once per table.
  std::vector<std::int16_t> (*prepare8x4)(const WeightTable& t);
  // Four interleaved 8-bit channels.
  void (*horizontal8x4)(const std::uint8_t* row, const WeightTable& t, const std::int16_t* prepared,
                        int dstLen, std::uint8_t* out);
  // One 16-bit channel.
  void (*horizontal16x1)(const std::uint16_t* row, const WeightTable& t, int dstLen,
                         std::uint16_t* out);
  // Four interleaved 16-bit channels.
  void (*horizontal16x4)(const std::uint16_t* row, const WeightTable& t, int dstLen,
                         std::uint16_t* out);
  void (*vertical8)(const std::uint8_t* const* rows, const std::int16_t* w, int taps, std::size_t n,
                    std::uint8_t* out);
  void (*vertical16)(const std::uint16_t* const* rows, const float* w, int taps, std::size_t n,
                     std::uint16_t* out);
  // count straight 8-bit RGBA pixels to premultiplied, (c a + 127) / 255 as premultiplyRow8.
  void (*premultiply8x4)(const std::uint8_t* in, int count, std::uint8_t* out);
};

// Plain C++ for every machine; the reference the vector set is tested against.
extern const LanczosKernels kScalarLanczosKernels;

#if IMG_SSE2
extern const LanczosKernels kSse2LanczosKernels;
// The SSE2 set with its 8-bit horizontal and vertical kernels in AVX2, for machines that have it.
extern const LanczosKernels kAvx2LanczosKernels;
namespace avx2 {
void horizontal8x1(const std::uint8_t* row, const WeightTable& t, int dstLen, std::uint8_t* out);
void horizontal8x4(const std::uint8_t* row, const WeightTable& t, const std::int16_t* prepared,
                   int dstLen, std::uint8_t* out);
void vertical8(const std::uint8_t* const* rows, const std::int16_t* w, int taps, std::size_t n,
               std::uint8_t* out);
}  // namespace avx2

// Whether this machine runs AVX2 code.
inline bool hasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

// The set the resampler uses: the widest vector one that the build and the machine have.
inline const LanczosKernels& lanczosKernels() {
#if IMG_SSE2
  return hasAvx2() ? kAvx2LanczosKernels : kSse2LanczosKernels;
#else
  return kScalarLanczosKernels;
#endif
}

}  // namespace img
