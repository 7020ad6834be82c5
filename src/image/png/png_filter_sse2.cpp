// The SSE2 filter choice: sixteen bytes a step. Sub, Up and Average are byte arithmetic; Paeth
// picks its predictor in 16-bit lanes; each sum of absolute values is a sum of absolute
// differences (psadbw) of min(d, -d) against zero, so no lane sum needs folding.
#include "image/png/png_filter.hpp"

#if IMG_SSE2

#include <emmintrin.h>

#include "image/png/png_filter_rows.hpp"

namespace img::png {

namespace {

constexpr std::size_t kStep = 16;

inline __m128i load(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void store(std::uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// The sum of |d| over the 16 bytes of d, each read as a signed 8-bit number, in two 64-bit
// lanes: |d| is the smaller of d and -d as unsigned bytes.
inline __m128i absSum(__m128i d) {
  const __m128i zero = _mm_setzero_si128();
  return _mm_sad_epu8(_mm_min_epu8(d, _mm_sub_epi8(zero, d)), zero);
}

inline __m128i abs16(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }

inline __m128i select(__m128i mask, __m128i yes, __m128i no) {
  return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

// The Paeth predictor of eight bytes widened to 16-bit lanes: a when its distance is not
// above the other two, else b when not above c's, else c.
inline __m128i paeth16(__m128i a, __m128i b, __m128i c) {
  __m128i dbc = _mm_sub_epi16(b, c), dac = _mm_sub_epi16(a, c);
  __m128i pa = abs16(dbc), pb = abs16(dac), pc = abs16(_mm_add_epi16(dbc, dac));
  __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
  __m128i bOrC = select(_mm_cmpgt_epi16(pb, pc), c, b);
  return select(notA, bOrC, a);
}

inline __m128i paeth(__m128i a, __m128i b, __m128i c) {
  const __m128i zero = _mm_setzero_si128();
  __m128i lo =
      paeth16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero));
  __m128i hi =
      paeth16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
  return _mm_packus_epi16(lo, hi);
}

inline std::uint64_t total(__m128i s) {
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(s)) +
         static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s)));
}

void bestSse2(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, int bpp,
              std::uint8_t* out, std::uint8_t* scratch) {
  rows::Candidates k{scratch, n};
  std::uint8_t* sub = scratch;
  std::uint8_t* up = sub + n;
  std::uint8_t* avg = up + n;
  std::uint8_t* pth = avg + n;
  // The loads one pixel back reach into the zero lead for the first pixel (bpp <= 8 < kRowLead).
  const std::uint8_t* curLeft = cur - bpp;
  const std::uint8_t* prevLeft = prev - bpp;
  const __m128i one = _mm_set1_epi8(1);
  __m128i s0 = _mm_setzero_si128(), s1 = s0, s2 = s0, s3 = s0, s4 = s0;
  std::size_t i = 0;
  for (; i + kStep <= n; i += kStep) {
    __m128i x = load(cur + i), a = load(curLeft + i), b = load(prev + i), c = load(prevLeft + i);
    // _mm_avg_epu8 rounds up; taking the lost low bit back off floors it.
    __m128i mean = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    __m128i dSub = _mm_sub_epi8(x, a), dUp = _mm_sub_epi8(x, b), dAvg = _mm_sub_epi8(x, mean);
    __m128i dPth = _mm_sub_epi8(x, paeth(a, b, c));
    s0 = _mm_add_epi64(s0, absSum(x));
    s1 = _mm_add_epi64(s1, absSum(dSub));
    s2 = _mm_add_epi64(s2, absSum(dUp));
    s3 = _mm_add_epi64(s3, absSum(dAvg));
    s4 = _mm_add_epi64(s4, absSum(dPth));
    store(sub + i, dSub);
    store(up + i, dUp);
    store(avg + i, dAvg);
    store(pth + i, dPth);
  }
  k.sums[0] = total(s0);
  k.sums[1] = total(s1);
  k.sums[2] = total(s2);
  k.sums[3] = total(s3);
  k.sums[4] = total(s4);
  rows::candidatesFrom(cur, prev, curLeft, prevLeft, i, k);
  rows::chooseInto(cur, k, out);
}

}  // namespace

const FilterKernels kSse2FilterKernels = {bestSse2};

}  // namespace img::png

#endif  // IMG_SSE2
