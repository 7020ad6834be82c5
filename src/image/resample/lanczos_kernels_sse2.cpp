// The resampler's SSE2 kernels: several samples or channels per instruction, the same sums as
// the scalar kernels.
#include "image/resample/lanczos_kernels.hpp"

#if IMG_SSE2

#include <emmintrin.h>

#include <cassert>
#include <cstring>

#include "image/image.hpp"
#include "image/pixel_rows.hpp"
#include "image/resample/lanczos_samples.hpp"

namespace img {

namespace {

inline __m128i round8(__m128i acc) {
  return _mm_srai_epi32(_mm_add_epi32(acc, _mm_set1_epi32(1 << (kWeightBits - 1))), kWeightBits);
}

// Rounds and clamps 8 floats (two vectors) to 16-bit samples; SSE2 has only a signed 32 -> 16
// pack, so the values are shifted into the signed range and back.
inline __m128i packFloat16(__m128 a, __m128 b) {
  const __m128 lo = _mm_setzero_ps(), hi = _mm_set1_ps(kMax16f);
  const __m128i bias = _mm_set1_epi32(32768);
  __m128i ia = _mm_sub_epi32(_mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(a, lo), hi)), bias);
  __m128i ib = _mm_sub_epi32(_mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(b, lo), hi)), bias);
  return _mm_xor_si128(_mm_packs_epi32(ia, ib), _mm_set1_epi16(static_cast<short>(0x8000)));
}

inline int horizontalSum(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(v);
}

inline float horizontalSum(__m128 v) {
  v = _mm_add_ps(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_ps(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtss_f32(v);
}

// ---- Horizontal pass: one row of stored samples to dstLen target pixels. Loads cover a whole
// weight window, which the row holds.

// One 8-bit channel; taps is a multiple of 8. Four target samples at a time, so their sums
// come out of one transpose instead of four horizontal adds.
void horizontal8x1(const std::uint8_t* row, const WeightTable& t, int dstLen, std::uint8_t* out) {
  const __m128i zero = _mm_setzero_si128();
  const std::int16_t* w = t.fixed.data();
  const std::size_t taps = static_cast<std::size_t>(t.taps);
  assert(t.taps % kColumnTapAlign8x1 == 0);
  auto dot = [&](int i) {
    const std::uint8_t* p = row + t.start[static_cast<std::size_t>(i)];
    const std::int16_t* wi = w + static_cast<std::size_t>(i) * taps;
    __m128i acc = zero;
    for (std::size_t k = 0; k < taps; k += kColumnTapAlign8x1) {
      __m128i x = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + k)), zero);
      acc = _mm_add_epi32(
          acc, _mm_madd_epi16(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(wi + k))));
    }
    return acc;
  };
  int i = 0;
  for (; i + 4 <= dstLen; i += 4) {
    __m128i a0 = dot(i), a1 = dot(i + 1), a2 = dot(i + 2), a3 = dot(i + 3);
    __m128i s01 = _mm_add_epi32(_mm_unpacklo_epi32(a0, a1), _mm_unpackhi_epi32(a0, a1));
    __m128i s23 = _mm_add_epi32(_mm_unpacklo_epi32(a2, a3), _mm_unpackhi_epi32(a2, a3));
    __m128i sums = _mm_add_epi32(_mm_unpacklo_epi64(s01, s23), _mm_unpackhi_epi64(s01, s23));
    __m128i v = round8(sums);
    v = _mm_packus_epi16(_mm_packs_epi32(v, v), zero);
    int four = _mm_cvtsi128_si32(v);
    std::memcpy(out + i, &four, sizeof four);
  }
  for (; i < dstLen; ++i) out[i] = clampRound8(horizontalSum(dot(i)));
}

// Each tap pair's weights repeated as (w0, w1) x 4, the operand of one madd over two pixels.
std::vector<std::int16_t> prepare8x4(const WeightTable& t) {
  std::vector<std::int16_t> pairs;
  pairs.reserve(t.fixed.size() * kRgbaChannels);
  for (std::size_t i = 0; i + 1 < t.fixed.size(); i += 2)
    for (int c = 0; c < kRgbaChannels; ++c) {
      pairs.push_back(t.fixed[i]);
      pairs.push_back(t.fixed[i + 1]);
    }
  return pairs;
}

// Four interleaved 8-bit channels, four pixels per load; one madd sums two pixels of every
// channel.
void horizontal8x4(const std::uint8_t* row, const WeightTable& t, const std::int16_t* pairs,
                   int dstLen, std::uint8_t* out) {
  assert(t.taps % kColumnTapAlign8x4 == 0);
  const __m128i zero = _mm_setzero_si128();
  const __m128i* w = reinterpret_cast<const __m128i*>(pairs);
  for (int i = 0; i < dstLen; ++i) {
    const std::uint8_t* p =
        row + kRgbaChannels * static_cast<std::size_t>(t.start[static_cast<std::size_t>(i)]);
    __m128i acc = zero;
    for (int k = 0; k < t.taps; k += kColumnTapAlign8x4, w += 2) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + kRgbaChannels * k));
      // Pixels 0 2 1 3, then bytes interleaved as r0 r1 g0 g1 b0 b1 a0 a1 r2 r3 ...
      __m128i s = _mm_shuffle_epi32(x, _MM_SHUFFLE(3, 1, 2, 0));
      __m128i z = _mm_unpacklo_epi8(s, _mm_srli_si128(s, 8));
      acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpacklo_epi8(z, zero), _mm_loadu_si128(w)));
      acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpackhi_epi8(z, zero), _mm_loadu_si128(w + 1)));
    }
    __m128i v = round8(acc);
    v = _mm_packus_epi16(_mm_packs_epi32(v, v), zero);
    int four = _mm_cvtsi128_si32(v);
    std::memcpy(out + kRgbaChannels * static_cast<std::size_t>(i), &four, sizeof four);
  }
}

// One 16-bit channel, four taps per step.
void horizontal16x1(const std::uint16_t* row, const WeightTable& t, int dstLen,
                    std::uint16_t* out) {
  assert(t.taps % kColumnTapAlign16x1 == 0);
  const __m128i zero = _mm_setzero_si128();
  const float* w = t.weights.data();
  for (int i = 0; i < dstLen; ++i, w += t.taps) {
    const std::uint16_t* p = row + t.start[static_cast<std::size_t>(i)];
    __m128 acc = _mm_setzero_ps();
    for (int k = 0; k < t.taps; k += kColumnTapAlign16x1) {
      __m128i x =
          _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + k)), zero);
      acc = _mm_add_ps(acc, _mm_mul_ps(_mm_cvtepi32_ps(x), _mm_loadu_ps(w + k)));
    }
    out[i] = clampRound16(horizontalSum(acc));
  }
}

// Four interleaved 16-bit channels, one pixel per step.
void horizontal16x4(const std::uint16_t* row, const WeightTable& t, int dstLen,
                    std::uint16_t* out) {
  const __m128i zero = _mm_setzero_si128();
  const float* w = t.weights.data();
  for (int i = 0; i < dstLen; i += 2) {
    // Two target pixels at a time fill one 8-sample store.
    __m128 acc[2] = {_mm_setzero_ps(), _mm_setzero_ps()};
    for (int d = 0; d < 2 && i + d < dstLen; ++d, w += t.taps) {
      const std::uint16_t* p =
          row + kRgbaChannels * static_cast<std::size_t>(t.start[static_cast<std::size_t>(i + d)]);
      for (int k = 0; k < t.taps; ++k) {
        __m128i x = _mm_unpacklo_epi16(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + kRgbaChannels * k)), zero);
        acc[d] = _mm_add_ps(acc[d], _mm_mul_ps(_mm_cvtepi32_ps(x), _mm_set1_ps(w[k])));
      }
    }
    __m128i v = packFloat16(acc[0], acc[1]);
    if (i + 1 < dstLen) {
      _mm_storeu_si128(
          reinterpret_cast<__m128i*>(out + kRgbaChannels * static_cast<std::size_t>(i)), v);
    } else {
      _mm_storel_epi64(
          reinterpret_cast<__m128i*>(out + kRgbaChannels * static_cast<std::size_t>(i)), v);
    }
  }
}

// ---- Vertical pass: one target row of n samples from taps source rows. Channel layout does
// not matter here, every sample of a row is filtered alike.

// taps is even; two source rows are interleaved so that one madd applies both their weights.
void vertical8(const std::uint8_t* const* rows, const std::int16_t* w, int taps, std::size_t n,
               std::uint8_t* out) {
  assert(taps % kRowTapAlign8 == 0);
  const __m128i zero = _mm_setzero_si128();
  std::size_t x = 0;
  for (; x + 16 <= n; x += 16) {
    __m128i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
    for (int k = 0; k < taps; k += 2) {
      __m128i wp = _mm_set1_epi32(static_cast<int>(
          static_cast<std::uint16_t>(w[k]) |
          (static_cast<std::uint32_t>(static_cast<std::uint16_t>(w[k + 1])) << 16)));
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + x));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k + 1] + x));
      __m128i lo = _mm_unpacklo_epi8(a, b), hi = _mm_unpackhi_epi8(a, b);
      acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), wp));
      acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), wp));
      acc2 = _mm_add_epi32(acc2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), wp));
      acc3 = _mm_add_epi32(acc3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), wp));
    }
    __m128i v = _mm_packus_epi16(_mm_packs_epi32(round8(acc0), round8(acc1)),
                                 _mm_packs_epi32(round8(acc2), round8(acc3)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), v);
  }
  for (; x < n; ++x) out[x] = verticalSample8(rows, w, taps, x);
}

void vertical16(const std::uint16_t* const* rows, const float* w, int taps, std::size_t n,
                std::uint16_t* out) {
  const __m128i zero = _mm_setzero_si128();
  std::size_t x = 0;
  for (; x + 8 <= n; x += 8) {
    __m128 acc0 = _mm_setzero_ps(), acc1 = _mm_setzero_ps();
    for (int k = 0; k < taps; ++k) {
      __m128 wk = _mm_set1_ps(w[k]);
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + x));
      acc0 = _mm_add_ps(acc0, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(a, zero)), wk));
      acc1 = _mm_add_ps(acc1, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(a, zero)), wk));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), packFloat16(acc0, acc1));
  }
  for (; x < n; ++x) out[x] = verticalSample16(rows, w, taps, x);
}

// (c a + 127) / 255 with t = c a + 127 below 2^16: t / 255 is (t + 1 + (t >> 8)) >> 8 on that
// range. Two pixels per 16-bit vector, each pixel's alpha spread over its four lanes; the alpha
// lanes keep their own value.
void premultiply8x4(const std::uint8_t* in, int count, std::uint8_t* out) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i half = _mm_set1_epi16(127), one = _mm_set1_epi16(1);
  const __m128i alphaLanes = _mm_set_epi16(-1, 0, 0, 0, -1, 0, 0, 0);
  auto two = [&](__m128i x) {
    __m128i a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, _MM_SHUFFLE(3, 3, 3, 3)),
                                    _MM_SHUFFLE(3, 3, 3, 3));
    __m128i t = _mm_add_epi16(_mm_mullo_epi16(x, a), half);
    __m128i q = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(t, one), _mm_srli_epi16(t, 8)), 8);
    return _mm_or_si128(_mm_andnot_si128(alphaLanes, q), _mm_and_si128(alphaLanes, x));
  };
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + kRgbaChannels * i));
    __m128i lo = two(_mm_unpacklo_epi8(v, zero)), hi = two(_mm_unpackhi_epi8(v, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + kRgbaChannels * i), _mm_packus_epi16(lo, hi));
  }
  if (i < count) premultiplyRow8(in + kRgbaChannels * i, count - i, out + kRgbaChannels * i);
}

}  // namespace

const LanczosKernels kSse2LanczosKernels{horizontal8x1,  prepare8x4, horizontal8x4, horizontal16x1,
                                         horizontal16x4, vertical8,  vertical16,    premultiply8x4};
const LanczosKernels kAvx2LanczosKernels{avx2::horizontal8x1, prepare8x4,     avx2::horizontal8x4,
                                         horizontal16x1,      horizontal16x4, avx2::vertical8,
                                         vertical16,          premultiply8x4};

}  // namespace img

#endif
