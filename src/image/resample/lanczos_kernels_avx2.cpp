// The resampler's AVX2 kernels for 8-bit samples, on machines that have AVX2 (checked at run
// time): twice the samples per instruction of the SSE2 ones, the same integer sums.
#include "image/resample/lanczos_kernels.hpp"

#if IMG_SSE2

#include <immintrin.h>

#include <cassert>
#include <cstring>

#include "image/resample/lanczos_samples.hpp"

#define IMG_AVX2_FUNCTION __attribute__((target("avx2")))

namespace img::avx2 {

namespace {

IMG_AVX2_FUNCTION inline __m256i round8(__m256i acc) {
  return _mm256_srai_epi32(_mm256_add_epi32(acc, _mm256_set1_epi32(1 << (kWeightBits - 1))),
                           kWeightBits);
}

// The eight partial sums of one target sample over its window: 16 taps a step, then 8.
IMG_AVX2_FUNCTION inline __m256i dot8x1(const std::uint8_t* p, const std::int16_t* w,
                                        std::size_t taps) {
  __m256i acc = _mm256_setzero_si256();
  std::size_t k = 0;
  for (; k + 16 <= taps; k += 16) {
    __m256i x = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)));
    acc = _mm256_add_epi32(
        acc, _mm256_madd_epi16(x, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + k))));
  }
  if (k < taps) {
    __m128i x = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + k)));
    __m128i m = _mm_madd_epi16(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k)));
    acc = _mm256_add_epi32(acc, _mm256_zextsi128_si256(m));
  }
  return acc;
}

// The partial sums of target sample i of a row.
IMG_AVX2_FUNCTION inline __m256i dot(const std::uint8_t* row, const WeightTable& t, int i) {
  const std::size_t taps = static_cast<std::size_t>(t.taps);
  return dot8x1(row + t.start[static_cast<std::size_t>(i)],
                t.fixed.data() + static_cast<std::size_t>(i) * taps, taps);
}

IMG_AVX2_FUNCTION inline int horizontalSum(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(s);
}

// The same as dot8x1 for a tap count known when compiling: no loop, no tail test.
template <int kTaps>
IMG_AVX2_FUNCTION inline __m256i dotTaps(const std::uint8_t* p, const std::int16_t* w) {
  __m256i acc = _mm256_setzero_si256();
  // A loop of a constant count, unrolled by the compiler (a lambda would lose the target).
  for (int k = 0; k < kTaps / 16 * 16; k += 16) {
    __m256i x = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)));
    acc = _mm256_add_epi32(
        acc, _mm256_madd_epi16(x, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + k))));
  }
  if constexpr (kTaps % 16 != 0) {
    constexpr int k = kTaps / 16 * 16;
    __m128i x = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + k)));
    __m128i m = _mm_madd_epi16(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k)));
    acc = _mm256_add_epi32(acc, _mm256_zextsi128_si256(m));
  }
  return acc;
}

// Eight target samples from their eight vectors of partial sums: one tree of horizontal adds,
// rounded and clamped.
IMG_AVX2_FUNCTION inline void store8(__m256i d0, __m256i d1, __m256i d2, __m256i d3, __m256i d4,
                                     __m256i d5, __m256i d6, __m256i d7, std::uint8_t* out) {
  __m256i h01 = _mm256_hadd_epi32(d0, d1), h23 = _mm256_hadd_epi32(d2, d3);
  __m256i h45 = _mm256_hadd_epi32(d4, d5), h67 = _mm256_hadd_epi32(d6, d7);
  // Per 128-bit lane: the low and the high halves of samples 0-3 and of 4-7.
  __m256i h0123 = _mm256_hadd_epi32(h01, h23), h4567 = _mm256_hadd_epi32(h45, h67);
  __m256i sums = _mm256_add_epi32(_mm256_permute2x128_si256(h0123, h4567, 0x20),
                                  _mm256_permute2x128_si256(h0123, h4567, 0x31));
  __m256i v = round8(sums);
  __m128i v16 = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(v16, v16));
}

// The row for tables of kTaps taps, the common counts of a reduction (a window of 3 x scale
// samples each side), compiled for that count.
template <int kTaps>
IMG_AVX2_FUNCTION void horizontalTaps(const std::uint8_t* row, const WeightTable& t, int dstLen,
                                      std::uint8_t* out) {
  const int* start = t.start.data();
  const std::int16_t* w = t.fixed.data();
  int i = 0;
  for (; i + 8 <= dstLen; i += 8, w += 8 * kTaps) {
    const int* s = start + i;
    store8(dotTaps<kTaps>(row + s[0], w), dotTaps<kTaps>(row + s[1], w + kTaps),
           dotTaps<kTaps>(row + s[2], w + 2 * kTaps), dotTaps<kTaps>(row + s[3], w + 3 * kTaps),
           dotTaps<kTaps>(row + s[4], w + 4 * kTaps), dotTaps<kTaps>(row + s[5], w + 5 * kTaps),
           dotTaps<kTaps>(row + s[6], w + 6 * kTaps), dotTaps<kTaps>(row + s[7], w + 7 * kTaps),
           out + i);
  }
  for (; i < dstLen; ++i, w += kTaps)
    out[i] = clampRound8(horizontalSum(dotTaps<kTaps>(row + start[i], w)));
}

}  // namespace

// Eight target samples at a time: their partial sums meet in one tree of horizontal adds.
IMG_AVX2_FUNCTION void horizontal8x1(const std::uint8_t* row, const WeightTable& t, int dstLen,
                                     std::uint8_t* out) {
  assert(t.taps % kColumnTapAlign8x1 == 0);
  switch (t.taps) {
    case 8:
      return horizontalTaps<8>(row, t, dstLen, out);
    case 16:
      return horizontalTaps<16>(row, t, dstLen, out);
    case 24:
      return horizontalTaps<24>(row, t, dstLen, out);
    case 32:
      return horizontalTaps<32>(row, t, dstLen, out);
    case 40:
      return horizontalTaps<40>(row, t, dstLen, out);
    case 48:
      return horizontalTaps<48>(row, t, dstLen, out);
    default:
      break;
  }
  int i = 0;
  for (; i + 8 <= dstLen; i += 8)
    store8(dot(row, t, i), dot(row, t, i + 1), dot(row, t, i + 2), dot(row, t, i + 3),
           dot(row, t, i + 4), dot(row, t, i + 5), dot(row, t, i + 6), dot(row, t, i + 7), out + i);
  for (; i < dstLen; ++i) out[i] = clampRound8(horizontalSum(dot(row, t, i)));
}

// Four interleaved 8-bit channels, the SSE2 set's weight layout: per four taps the pixels are
// paired as there (0 with 1, 2 with 3), widened into one 256-bit vector whose halves take the
// two tap pairs' weights in one madd.
IMG_AVX2_FUNCTION void horizontal8x4(const std::uint8_t* row, const WeightTable& t,
                                     const std::int16_t* pairs, int dstLen, std::uint8_t* out) {
  assert(t.taps % kColumnTapAlign8x4 == 0);
  const std::int16_t* w = pairs;
  for (int i = 0; i < dstLen; ++i) {
    const std::uint8_t* p =
        row + kRgbaChannels * static_cast<std::size_t>(t.start[static_cast<std::size_t>(i)]);
    __m256i acc = _mm256_setzero_si256();
    for (int k = 0; k < t.taps; k += kColumnTapAlign8x4, w += 16) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + kRgbaChannels * k));
      __m128i s = _mm_shuffle_epi32(x, _MM_SHUFFLE(3, 1, 2, 0));
      __m128i z = _mm_unpacklo_epi8(s, _mm_srli_si128(s, 8));
      acc = _mm256_add_epi32(
          acc, _mm256_madd_epi16(_mm256_cvtepu8_epi16(z),
                                 _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w))));
    }
    __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    __m128i v =
        _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(1 << (kWeightBits - 1))), kWeightBits);
    v = _mm_packus_epi16(_mm_packs_epi32(v, v), _mm_setzero_si128());
    int four = _mm_cvtsi128_si32(v);
    std::memcpy(out + kRgbaChannels * static_cast<std::size_t>(i), &four, sizeof four);
  }
}

// As the SSE2 kernel, on 32 samples a step: the unpacks and packs work within each 128-bit
// lane, so the lanes come out in order.
IMG_AVX2_FUNCTION void vertical8(const std::uint8_t* const* rows, const std::int16_t* w, int taps,
                                 std::size_t n, std::uint8_t* out) {
  assert(taps % kRowTapAlign8 == 0);
  const __m256i zero = _mm256_setzero_si256();
  std::size_t x = 0;
  for (; x + 32 <= n; x += 32) {
    __m256i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
    for (int k = 0; k < taps; k += 2) {
      __m256i wp = _mm256_set1_epi32(static_cast<int>(
          static_cast<std::uint16_t>(w[k]) |
          (static_cast<std::uint32_t>(static_cast<std::uint16_t>(w[k + 1])) << 16)));
      __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k] + x));
      __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k + 1] + x));
      __m256i lo = _mm256_unpacklo_epi8(a, b), hi = _mm256_unpackhi_epi8(a, b);
      acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(_mm256_unpacklo_epi8(lo, zero), wp));
      acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(_mm256_unpackhi_epi8(lo, zero), wp));
      acc2 = _mm256_add_epi32(acc2, _mm256_madd_epi16(_mm256_unpacklo_epi8(hi, zero), wp));
      acc3 = _mm256_add_epi32(acc3, _mm256_madd_epi16(_mm256_unpackhi_epi8(hi, zero), wp));
    }
    __m256i v = _mm256_packus_epi16(_mm256_packs_epi32(round8(acc0), round8(acc1)),
                                    _mm256_packs_epi32(round8(acc2), round8(acc3)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), v);
  }
  for (; x < n; ++x) out[x] = verticalSample8(rows, w, taps, x);
}

}  // namespace img::avx2

#endif
