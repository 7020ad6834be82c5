// 16-bit RGB rows in PNG byte order from YCbCr by lookup of each sample's terms.
#include "image/png/png_rgb16.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "image/simd.hpp"

#if IMG_SSE2
#include <immintrin.h>
#endif

namespace img::png {

namespace {

// The JFIF equations in 16.16 fixed point as the image model has them (ycbcrToPixel16; the
// tests hold the two equal for every sample triple): luma widened to 24 bits, chroma centred
// on 128, the sum clamped to 24 bits and its top 16 kept.
constexpr std::int32_t kCrToR = 91881, kCbToG = 22554, kCrToG = 46802, kCbToB = 116130;
constexpr std::int32_t kWiden8To24 = 0x10101, kChromaZero = 128, kMax24 = 0xffffff;

// The top 16 bits of v clamped to 24 bits, byte-swapped into PNG order.
inline std::uint64_t clamped16(std::int32_t v) {
  auto top = static_cast<std::uint32_t>(std::clamp<std::int32_t>(v, 0, kMax24) >> 8);
  return (top >> 8) | ((top & 0xff) << 8);
}

#if IMG_SSE2

#define IMG_AVX2_FUNCTION __attribute__((target("avx2")))

bool hasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// The chroma samples of eight pixels from x (a multiple of 8) on, one per 32-bit lane: 8, 4 or
// 2 stored samples repeated over blocks 1, 2 or 4 pixels wide. Reads only samples the row has.
IMG_AVX2_FUNCTION inline __m256i chroma8(const std::uint8_t* plane, int x, int shift) {
  const std::uint8_t* p = plane + (x >> shift);
  if (shift == 0) return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  std::uint32_t four = 0;
  std::memcpy(&four, p, shift == 1 ? 4 : 2);
  const __m256i repeat = shift == 1 ? _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3)
                                    : _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
  return _mm256_permutevar8x32_epi32(
      _mm256_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(four))), repeat);
}

// The sum clamped to 24 bits; its top two bytes are the 16-bit sample.
IMG_AVX2_FUNCTION inline __m256i clamp24(__m256i v) {
  return _mm256_min_epi32(_mm256_max_epi32(v, _mm256_setzero_si256()), _mm256_set1_epi32(kMax24));
}

// Pixels [0, w - w % 8) of a row, eight at a time, with the scalar equations' integers: the
// products in 32-bit lanes, then per 128-bit lane the byte shuffles that lay four pixels' R, G
// and B out as 24 bytes, each sample high byte first. Gives the pixels done.
IMG_AVX2_FUNCTION int rowAvx2(const std::uint8_t* luma, const std::uint8_t* cb,
                              const std::uint8_t* cr, int w, int shift, std::uint8_t* out) {
  const __m256i widen = _mm256_set1_epi32(kWiden8To24), zero = _mm256_set1_epi32(kChromaZero);
  const __m256i crToR = _mm256_set1_epi32(kCrToR), cbToG = _mm256_set1_epi32(kCbToG);
  const __m256i crToG = _mm256_set1_epi32(kCrToG), cbToB = _mm256_set1_epi32(kCbToB);
  // After the packs each lane holds words R0-R3 G0-G3 (rg) and B0-B3 twice (bb); these pick
  // words R0 G0 B0 R1 G1 B1 R2 G2 | B2 R3 G3 B3, bytes swapped, -1 where the other holds it.
  const __m256i rgFirst = _mm256_broadcastsi128_si256(
      _mm_setr_epi8(1, 0, 9, 8, -1, -1, 3, 2, 11, 10, -1, -1, 5, 4, 13, 12));
  const __m256i bbFirst = _mm256_broadcastsi128_si256(
      _mm_setr_epi8(-1, -1, -1, -1, 1, 0, -1, -1, -1, -1, 3, 2, -1, -1, -1, -1));
  const __m256i rgLast = _mm256_broadcastsi128_si256(
      _mm_setr_epi8(-1, -1, 7, 6, 15, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
  const __m256i bbLast = _mm256_broadcastsi128_si256(
      _mm_setr_epi8(5, 4, -1, -1, -1, -1, 7, 6, -1, -1, -1, -1, -1, -1, -1, -1));
  int x = 0;
  for (; x + 8 <= w; x += 8, out += 48) {
    const __m256i yy = _mm256_mullo_epi32(
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(luma + x))), widen);
    const __m256i b0 = _mm256_sub_epi32(chroma8(cb, x, shift), zero);
    const __m256i r0 = _mm256_sub_epi32(chroma8(cr, x, shift), zero);
    const __m256i r = clamp24(_mm256_add_epi32(yy, _mm256_mullo_epi32(r0, crToR)));
    const __m256i g = clamp24(_mm256_sub_epi32(_mm256_sub_epi32(yy, _mm256_mullo_epi32(b0, cbToG)),
                                               _mm256_mullo_epi32(r0, crToG)));
    const __m256i b = clamp24(_mm256_add_epi32(yy, _mm256_mullo_epi32(b0, cbToB)));
    const __m256i rg = _mm256_packus_epi32(_mm256_srli_epi32(r, 8), _mm256_srli_epi32(g, 8));
    const __m256i bb = _mm256_packus_epi32(_mm256_srli_epi32(b, 8), _mm256_srli_epi32(b, 8));
    const __m256i first =
        _mm256_or_si256(_mm256_shuffle_epi8(rg, rgFirst), _mm256_shuffle_epi8(bb, bbFirst));
    const __m256i last =
        _mm256_or_si256(_mm256_shuffle_epi8(rg, rgLast), _mm256_shuffle_epi8(bb, bbLast));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(first));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_castsi256_si128(last));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 24), _mm256_extracti128_si256(first, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 40), _mm256_extracti128_si256(last, 1));
  }
  return x;
}

#endif

}  // namespace

YCbCrRgb16Rows::YCbCrRgb16Rows(const YCbCr& image, Rgb16Code code)
    : image_(image),
      block_(blockSize(image.ratio)),
      chromaWidth_(image.chromaWidth()),
#if IMG_SSE2
      vector_(code == Rgb16Code::kWidest && hasAvx2()) {
#else
      vector_(false) {
  (void)code;
#endif
  [[maybe_unused]] const std::size_t chroma =
      static_cast<std::size_t>(chromaWidth_) * image.chromaHeight();
  assert(image.y.size() >= static_cast<std::size_t>(image.width) * image.height &&
         image.cb.size() >= chroma && image.cr.size() >= chroma);
  for (std::int32_t v = 0; v < 256; ++v) {
    std::int32_t c = v - kChromaZero;
    luma_[v] = v * kWiden8To24;
    crToR_[v] = kCrToR * c;
    chromaToG_[0][v] = -kCbToG * c;
    chromaToG_[1][v] = -kCrToG * c;
    cbToB_[v] = kCbToB * c;
  }
}

void YCbCrRgb16Rows::row(int y, std::uint8_t* out) const {
  const int w = image_.width;
  const std::uint8_t* luma = &image_.y[static_cast<std::size_t>(y) * w];
  std::size_t chromaRow = static_cast<std::size_t>(y / block_.h) * chromaWidth_;
  const std::uint8_t* cb = &image_.cb[chromaRow];
  const std::uint8_t* cr = &image_.cr[chromaRow];
  // Blocks are 1, 2 or 4 pixels wide: one flat loop with a shift runs faster than a loop per
  // block, whose set-up costs more than its two pixels at 4:2:0.
  const int shift = block_.w == 4 ? 2 : block_.w == 2 ? 1 : 0;
  int x = 0;
#if IMG_SSE2
  if (vector_) {
    x = rowAvx2(luma, cb, cr, w, shift, out);
    out += static_cast<std::size_t>(x) * 6;
  }
#endif
  for (; x < w; ++x, out += 6) {
    const int cx = x >> shift;
    const std::int32_t yy = luma_[luma[x]];
    const std::int32_t r = yy + crToR_[cr[cx]];
    const std::int32_t g = yy + chromaToG_[0][cb[cx]] + chromaToG_[1][cr[cx]];
    const std::int32_t b = yy + cbToB_[cb[cx]];
    std::uint64_t pixel = clamped16(r) | clamped16(g) << 16 | clamped16(b) << 32;
    std::memcpy(out, &pixel, 6);  // little-endian: the low six bytes are R, G, B in order
  }
}

}  // namespace img::png
