// The SSE2 unfilter kernels: Average and Paeth on pixels of 4, 6 and 8 bytes one pixel per step
// in vector lanes, so that the dependency on the left pixel costs a few vector operations
// instead of a chain of scalar ones per byte.
#include "image/png/png_unfilter.hpp"

#if IMG_SSE2

#include <emmintrin.h>

#include <cstring>

#include "image/png/png_unfilter_rows.hpp"

namespace img::png {

namespace {

template <int Bpp>
__m128i loadPixel(const std::uint8_t* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, Bpp);
  return _mm_cvtsi64_si128(static_cast<long long>(v));
}

// Loads of whole words where the row goes on: 3- and 6-byte loads are two partial loads each,
// which the loop's chain from pixel to pixel then waits on. The bytes past the pixel are the
// next pixel's and are not used.
template <int Bpp>
constexpr int kWide = Bpp == 3 ? 4 : Bpp == 6 ? 8 : Bpp;

template <int Bpp>
__m128i loadWide(const std::uint8_t* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, kWide<Bpp>);
  return _mm_cvtsi64_si128(static_cast<long long>(v));
}

template <int Bpp>
void storePixel(std::uint8_t* p, __m128i x) {
  auto v = static_cast<std::uint64_t>(_mm_cvtsi128_si64(x));
  std::memcpy(p, &v, Bpp);
}

template <int Bpp>
void averageVector(std::uint8_t* cur, const std::uint8_t* prev, std::size_t n) {
  const __m128i one = _mm_set1_epi8(1);
  __m128i a = _mm_setzero_si128();
  auto step = [&](__m128i b, __m128i x, std::uint8_t* out) {
    // _mm_avg_epu8 rounds up; take the lost low bit back off to floor.
    __m128i avg = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    a = _mm_add_epi8(x, avg);
    storePixel<Bpp>(out, a);
  };
  std::size_t i = 0;
  for (; i + kWide<Bpp> <= n; i += Bpp) step(loadWide<Bpp>(prev + i), loadWide<Bpp>(cur + i), cur + i);
  for (; i < n; i += Bpp) step(loadPixel<Bpp>(prev + i), loadPixel<Bpp>(cur + i), cur + i);
}

__m128i abs16(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }

__m128i select16(__m128i mask, __m128i yes, __m128i no) {
  return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

template <int Bpp>
void paethVector(std::uint8_t* cur, const std::uint8_t* prev, std::size_t n) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lowByte = _mm_set1_epi16(0xff);
  __m128i a = zero, c = zero;  // 16-bit lanes
  auto step = [&](__m128i bBytes, __m128i xBytes, std::uint8_t* out) {
    __m128i b = _mm_unpacklo_epi8(bBytes, zero);
    __m128i x = _mm_unpacklo_epi8(xBytes, zero);
    __m128i pa = _mm_sub_epi16(b, c);
    __m128i pb = _mm_sub_epi16(a, c);
    __m128i pc = abs16(_mm_add_epi16(pa, pb));
    pa = abs16(pa);
    pb = abs16(pb);
    __m128i smallest = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
    __m128i pred =
        select16(_mm_cmpeq_epi16(pa, smallest), a, select16(_mm_cmpeq_epi16(pb, smallest), b, c));
    a = _mm_and_si128(_mm_add_epi16(pred, x), lowByte);
    storePixel<Bpp>(out, _mm_packus_epi16(a, zero));
    c = b;
  };
  std::size_t i = 0;
  for (; i + kWide<Bpp> <= n; i += Bpp) step(loadWide<Bpp>(prev + i), loadWide<Bpp>(cur + i), cur + i);
  for (; i < n; i += Bpp) step(loadPixel<Bpp>(prev + i), loadPixel<Bpp>(cur + i), cur + i);
}

template <int Bpp>
struct Sse2Row {
  static void run(int filter, std::uint8_t* cur, const std::uint8_t* prev, std::size_t n) {
    // Rows are whole pixels for these sizes, so the loops' last step stays inside the row.
    // On 3-byte pixels the chain of vector operations per pixel is slower than the scalar
    // loops (Paeth 2.1 against 1.6 ns a byte), so they keep those.
    constexpr bool kVector = Bpp >= 4;
    if (kVector && prev && filter == 3) return averageVector<Bpp>(cur, prev, n);
    if (kVector && prev && filter == 4) return paethVector<Bpp>(cur, prev, n);
    rows::byFilter<Bpp>(filter, cur, prev, n);
  }
};

void unfilterRow(int bpp, int filter, std::uint8_t* cur, const std::uint8_t* prev, std::size_t n) {
  rows::byPixelSize<Sse2Row>(bpp, filter, cur, prev, n);
}

}  // namespace

const UnfilterKernels kSse2UnfilterKernels = {unfilterRow};

}  // namespace img::png

#endif  // IMG_SSE2
