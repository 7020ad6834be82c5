// The two resampling passes (SSE2 pixel loops) and the dispatch by pixel format.
#include "image/lanczos.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

#include "image/lanczos_weights.hpp"

namespace img {

namespace {

// Below this many multiply-adds a band is not worth handing to another thread.
constexpr long long kMinBandWork = 1 << 16;

inline __m128i round8(__m128i acc) {
  return _mm_srai_epi32(_mm_add_epi32(acc, _mm_set1_epi32(1 << (kWeightBits - 1))), kWeightBits);
}

inline std::uint8_t clampRound8(int acc) {
  return static_cast<std::uint8_t>(
      std::clamp((acc + (1 << (kWeightBits - 1))) >> kWeightBits, 0, 255));
}

// Rounds to nearest even, as the vector paths' conversion does, so that a sample comes out the
// same whichever path computed it.
inline std::uint16_t clampRound16(float v) {
  return static_cast<std::uint16_t>(std::lrint(std::clamp(v, 0.0f, 65535.0f)));
}

// Rounds and clamps 8 floats (two vectors) to 16-bit samples; SSE2 has only a signed 32 -> 16
// pack, so the values are shifted into the signed range and back.
inline __m128i packFloat16(__m128 a, __m128 b) {
  const __m128 lo = _mm_setzero_ps(), hi = _mm_set1_ps(65535.0f);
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

// ---- Horizontal pass: one row of stored samples to dstLen target pixels. Rows hold at least
// taps pixels, so full-width loads of a weight window stay inside them.

// One 8-bit channel; taps is a multiple of 8. Four target samples at a time, so their sums
// come out of one transpose instead of four horizontal adds.
void horizontal8x1(const std::uint8_t* row, const WeightTable& t, int dstLen, std::uint8_t* out) {
  const __m128i zero = _mm_setzero_si128();
  const std::int16_t* w = t.fixed.data();
  const std::size_t taps = static_cast<std::size_t>(t.taps);
  auto dot = [&](int i) {
    const std::uint8_t* p = row + t.start[static_cast<std::size_t>(i)];
    const std::int16_t* wi = w + static_cast<std::size_t>(i) * taps;
    __m128i acc = zero;
    for (std::size_t k = 0; k < taps; k += 8) {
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
    std::memcpy(out + i, &four, 4);
  }
  for (; i < dstLen; ++i) out[i] = clampRound8(horizontalSum(dot(i)));
}

// Four interleaved 8-bit channels; taps is a multiple of 4 and pairs holds each tap pair's
// weights repeated as (w0, w1) x 4, so one madd sums two pixels of every channel.
void horizontal8x4(const std::uint8_t* row, const WeightTable& t, const std::int16_t* pairs,
                   int dstLen, std::uint8_t* out) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i* w = reinterpret_cast<const __m128i*>(pairs);
  for (int i = 0; i < dstLen; ++i) {
    const std::uint8_t* p =
        row + 4 * static_cast<std::size_t>(t.start[static_cast<std::size_t>(i)]);
    __m128i acc = zero;
    for (int k = 0; k < t.taps; k += 4, w += 2) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * k));
      // Pixels 0 2 1 3, then bytes interleaved as r0 r1 g0 g1 b0 b1 a0 a1 r2 r3 ...
      __m128i s = _mm_shuffle_epi32(x, _MM_SHUFFLE(3, 1, 2, 0));
      __m128i z = _mm_unpacklo_epi8(s, _mm_srli_si128(s, 8));
      acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpacklo_epi8(z, zero), _mm_loadu_si128(w)));
      acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpackhi_epi8(z, zero), _mm_loadu_si128(w + 1)));
    }
    __m128i v = round8(acc);
    v = _mm_packus_epi16(_mm_packs_epi32(v, v), zero);
    int four = _mm_cvtsi128_si32(v);
    std::memcpy(out + 4 * static_cast<std::size_t>(i), &four, 4);
  }
}

// One 16-bit channel; taps is a multiple of 4.
void horizontal16x1(const std::uint16_t* row, const WeightTable& t, int dstLen,
                    std::uint16_t* out) {
  const __m128i zero = _mm_setzero_si128();
  const float* w = t.weights.data();
  for (int i = 0; i < dstLen; ++i, w += t.taps) {
    const std::uint16_t* p = row + t.start[static_cast<std::size_t>(i)];
    __m128 acc = _mm_setzero_ps();
    for (int k = 0; k < t.taps; k += 4) {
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
          row + 4 * static_cast<std::size_t>(t.start[static_cast<std::size_t>(i + d)]);
      for (int k = 0; k < t.taps; ++k) {
        __m128i x =
            _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 4 * k)), zero);
        acc[d] = _mm_add_ps(acc[d], _mm_mul_ps(_mm_cvtepi32_ps(x), _mm_set1_ps(w[k])));
      }
    }
    __m128i v = packFloat16(acc[0], acc[1]);
    if (i + 1 < dstLen) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * static_cast<std::size_t>(i)), v);
    } else {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 4 * static_cast<std::size_t>(i)), v);
    }
  }
}

// ---- Vertical pass: one target row of n samples from taps source rows. Channel layout does
// not matter here, every sample of a row is filtered alike.

// taps is even; two source rows are interleaved so that one madd applies both their weights.
void vertical8(const std::uint8_t* const* rows, const std::int16_t* w, int taps, std::size_t n,
               std::uint8_t* out) {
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
  for (; x < n; ++x) {
    int acc = 0;
    for (int k = 0; k < taps; ++k) acc += w[k] * rows[k][x];
    out[x] = clampRound8(acc);
  }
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
  for (; x < n; ++x) {
    float acc = 0.0f;
    for (int k = 0; k < taps; ++k) acc += w[k] * static_cast<float>(rows[k][x]);
    out[x] = clampRound16(acc);
  }
}

// ---- Planes: one channel group filtered from its stored samples to the target size.

template <class T>
struct Plane {
  int storedWidth = 0, storedHeight = 0, channels = 1;
  const T* data = nullptr;  // storedWidth * channels samples per row, unless convert is set
  // Fills one row in the filter's sample form (e.g. premultiplied) from a source that needs it.
  std::function<void(int y, T* row)> convert;
  const WeightTable* columns = nullptr;  // along x
  const WeightTable* rows = nullptr;     // along y
  std::vector<std::int16_t> pairs;       // 8-bit, 4 channels: column weights in madd pairs
  std::unique_ptr<T[]> intermediate;     // targetWidth x storedHeight, filled by the first pass
  std::vector<T>* out = nullptr;         // targetWidth x targetHeight
};

// Tap counts the pixel loops step by: a multiple of the samples one load covers.
template <class T>
constexpr int columnAlign(int channels) {
  if constexpr (sizeof(T) == 1) return channels == 1 ? 8 : 4;
  return channels == 1 ? 4 : 1;
}

template <class T>
constexpr int rowAlign() {
  return sizeof(T) == 1 ? 2 : 1;
}

std::vector<std::int16_t> madPairs(const WeightTable& t) {
  std::vector<std::int16_t> pairs;
  pairs.reserve(t.fixed.size() * 4);
  for (std::size_t i = 0; i + 1 < t.fixed.size(); i += 2)
    for (int c = 0; c < 4; ++c) {
      pairs.push_back(t.fixed[i]);
      pairs.push_back(t.fixed[i + 1]);
    }
  return pairs;
}

template <class T>
void horizontalRow(const Plane<T>& p, const T* row, int targetWidth, T* out) {
  if constexpr (sizeof(T) == 1) {
    if (p.channels == 1) return horizontal8x1(row, *p.columns, targetWidth, out);
    return horizontal8x4(row, *p.columns, p.pairs.data(), targetWidth, out);
  } else {
    if (p.channels == 1) return horizontal16x1(row, *p.columns, targetWidth, out);
    return horizontal16x4(row, *p.columns, targetWidth, out);
  }
}

// A band count that keeps every thread busy without making bands too small to pay off.
int bandCount(int rows, long long workPerRow, ComputePool& pool) {
  long long byWork = std::max(1LL, workPerRow * rows / kMinBandWork);
  long long byThreads = 4LL * (pool.threadCount() + 1);
  return static_cast<int>(std::min<long long>({rows, byWork, byThreads}));
}

struct Band {
  int plane, first, last;
};

template <class T>
void runPlanes(std::vector<Plane<T>>& planes, int targetWidth, int targetHeight,
               ComputePool& pool) {
  for (Plane<T>& p : planes) {
    if (sizeof(T) == 1 && p.channels == 4) p.pairs = madPairs(*p.columns);
    // Not zeroed: every sample is written by the first pass, which also takes the page faults
    // in parallel.
    p.intermediate = std::make_unique_for_overwrite<T[]>(static_cast<std::size_t>(targetWidth) *
                                                         p.channels * p.storedHeight);
    p.out->resize(static_cast<std::size_t>(targetWidth) * p.channels * targetHeight);
  }

  auto makeBands = [&](auto rowsOf, auto workOf) {
    std::vector<Band> bands;
    for (int i = 0; i < static_cast<int>(planes.size()); ++i) {
      int rows = rowsOf(planes[i]);
      int n = bandCount(rows, workOf(planes[i]), pool);
      for (int b = 0; b < n; ++b)
        bands.push_back({i, static_cast<int>(static_cast<long long>(rows) * b / n),
                         static_cast<int>(static_cast<long long>(rows) * (b + 1) / n)});
    }
    return bands;
  };

  // Rows first: stored source rows to targetWidth columns of the intermediate.
  std::vector<Band> bands =
      makeBands([](const Plane<T>& p) { return p.storedHeight; },
                [&](const Plane<T>& p) {
                  return static_cast<long long>(targetWidth) * p.channels * p.columns->taps;
                });
  pool.parallelFor(bands.size(), [&](std::size_t b) {
    const Band& band = bands[b];
    Plane<T>& p = planes[static_cast<std::size_t>(band.plane)];
    const bool direct = !p.convert && p.storedWidth >= p.columns->taps;
    std::vector<T> scratch;
    if (!direct)
      scratch.assign(
          static_cast<std::size_t>(std::max(p.storedWidth, p.columns->taps)) * p.channels, 0);
    const std::size_t srcRow = static_cast<std::size_t>(p.storedWidth) * p.channels;
    const std::size_t dstRow = static_cast<std::size_t>(targetWidth) * p.channels;
    for (int y = band.first; y < band.last; ++y) {
      const T* row = scratch.data();
      if (p.convert) {
        p.convert(y, scratch.data());
      } else if (direct) {
        row = p.data + y * srcRow;
      } else {
        std::copy(p.data + y * srcRow, p.data + (y + 1) * srcRow, scratch.begin());
      }
      horizontalRow(p, row, targetWidth, p.intermediate.get() + y * dstRow);
    }
  });

  // Then columns: intermediate rows to targetHeight rows of the result.
  bands = makeBands([&](const Plane<T>&) { return targetHeight; },
                    [&](const Plane<T>& p) {
                      return static_cast<long long>(targetWidth) * p.channels * p.rows->taps;
                    });
  pool.parallelFor(bands.size(), [&](std::size_t b) {
    const Band& band = bands[b];
    Plane<T>& p = planes[static_cast<std::size_t>(band.plane)];
    const WeightTable& t = *p.rows;
    const std::size_t n = static_cast<std::size_t>(targetWidth) * p.channels;
    std::vector<const T*> rows(static_cast<std::size_t>(t.taps));
    for (int y = band.first; y < band.last; ++y) {
      int start = t.start[static_cast<std::size_t>(y)];
      // Padding taps carry weight 0; point them at a real row instead of past the end.
      for (int k = 0; k < t.taps; ++k)
        rows[static_cast<std::size_t>(k)] =
            p.intermediate.get() + std::min(start + k, p.storedHeight - 1) * n;
      T* out = p.out->data() + y * n;
      if constexpr (sizeof(T) == 1) {
        vertical8(rows.data(), &t.fixed[static_cast<std::size_t>(y) * t.taps], t.taps, n, out);
      } else {
        vertical16(rows.data(), &t.weights[static_cast<std::size_t>(y) * t.taps], t.taps, n, out);
      }
    }
  });
}

// Everything the format dispatch needs to know about the target.
struct Target {
  int width, height;
  double scaleX, scaleY;
  ComputePool& pool;
};

template <class T>
Plane<T> plainPlane(int w, int h, int channels, const T* data, const WeightTable& columns,
                    const WeightTable& rows, std::vector<T>& out) {
  Plane<T> p;
  p.storedWidth = w;
  p.storedHeight = h;
  p.channels = channels;
  p.data = data;
  p.columns = &columns;
  p.rows = &rows;
  p.out = &out;
  return p;
}

// One axis table to build: the arguments of buildWeights and where the table goes.
struct TableJob {
  int srcLen, dstLen;
  double scale;
  int blockDiv, tapAlign;
  WeightTable* table;
};

// Tables are independent, and building one costs a sine per tap, so they are built side by side.
void buildTables(const std::vector<TableJob>& jobs, ComputePool& pool) {
  pool.parallelFor(jobs.size(), [&](std::size_t i) {
    const TableJob& j = jobs[i];
    *j.table = buildWeights(j.srcLen, j.dstLen, j.scale, j.blockDiv, j.tapAlign);
  });
}

// Filters one channel group of w x h stored samples (blocks of 1 x 1) to the target.
template <class T>
std::vector<T> filterPlane(int w, int h, int channels, const T* data,
                           std::function<void(int, T*)> convert, const Target& target) {
  WeightTable columns, rows;
  buildTables({{w, target.width, target.scaleX, 1, columnAlign<T>(channels), &columns},
               {h, target.height, target.scaleY, 1, rowAlign<T>(), &rows}},
              target.pool);
  std::vector<T> out;
  std::vector<Plane<T>> planes;
  planes.push_back(plainPlane(w, h, channels, data, columns, rows, out));
  planes[0].convert = std::move(convert);
  runPlanes(planes, target.width, target.height, target.pool);
  return out;
}

// Straight 8-bit colour premultiplied as it is read, rounded to nearest.
void premultiplyRow8(const std::uint8_t* in, int w, std::uint8_t* out) {
  for (int x = 0; x < w; ++x, in += 4, out += 4) {
    unsigned a = in[3];
    for (int c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>((in[c] * a + 127) / 255);
    out[3] = static_cast<std::uint8_t>(a);
  }
}

void premultiplyRow16(const std::uint16_t* in, int w, std::uint16_t* out) {
  for (int x = 0; x < w; ++x, in += 4, out += 4) {
    for (int c = 0; c < 3; ++c) out[c] = premultiply16(in[c], in[3]);
    out[3] = in[3];
  }
}

struct Resampler {
  Target target;

  Image operator()(const Gray8& s) const {
    return Gray8{target.width, target.height,
                 filterPlane<std::uint8_t>(s.width, s.height, 1, s.pix.data(), {}, target)};
  }

  Image operator()(const Gray16& s) const {
    return Gray16{target.width, target.height,
                  filterPlane<std::uint16_t>(s.width, s.height, 1, s.pix.data(), {}, target)};
  }

  Image operator()(const RGBA8& s) const {
    std::function<void(int, std::uint8_t*)> convert;
    if (!s.premultiplied)
      convert = [&s](int y, std::uint8_t* row) {
        premultiplyRow8(&s.pix[static_cast<std::size_t>(y) * s.width * 4], s.width, row);
      };
    return RGBA8{
        target.width, target.height, true,
        filterPlane<std::uint8_t>(s.width, s.height, 4, s.pix.data(), std::move(convert), target)};
  }

  Image operator()(const RGBA16& s) const {
    std::function<void(int, std::uint16_t*)> convert;
    if (!s.premultiplied)
      convert = [&s](int y, std::uint16_t* row) {
        premultiplyRow16(&s.pix[static_cast<std::size_t>(y) * s.width * 4], s.width, row);
      };
    return RGBA16{
        target.width, target.height, true,
        filterPlane<std::uint16_t>(s.width, s.height, 4, s.pix.data(), std::move(convert), target)};
  }

  Image operator()(const CMYK& s) const {
    auto convert = [&s](int y, std::uint16_t* row) {
      const std::uint8_t* in = &s.pix[static_cast<std::size_t>(y) * s.width * 4];
      for (int x = 0; x < s.width; ++x, in += 4, row += 4) {
        Pixel16 p = cmykToPixel16(in[0], in[1], in[2], in[3]);
        row[0] = p.r, row[1] = p.g, row[2] = p.b, row[3] = p.a;
      }
    };
    return RGBA16{target.width, target.height, true,
                  filterPlane<std::uint16_t>(s.width, s.height, 4, nullptr, convert, target)};
  }

  Image operator()(const Paletted& s) const {
    // Every index read through the model's own conversion once, then looked up per pixel.
    Paletted all{256, 1, std::vector<std::uint8_t>(256), s.palette};
    for (int i = 0; i < 256; ++i)
      all.pix[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    std::array<Pixel16, 256> lut;
    Image allImage = std::move(all);
    for (int i = 0; i < 256; ++i) lut[static_cast<std::size_t>(i)] = pixel16(allImage, i, 0);
    auto convert = [&s, &lut](int y, std::uint16_t* row) {
      const std::uint8_t* in = &s.pix[static_cast<std::size_t>(y) * s.width];
      for (int x = 0; x < s.width; ++x, row += 4) {
        const Pixel16& p = lut[in[x]];
        row[0] = p.r, row[1] = p.g, row[2] = p.b, row[3] = p.a;
      }
    };
    return RGBA16{target.width, target.height, true,
                  filterPlane<std::uint16_t>(s.width, s.height, 4, nullptr, convert, target)};
  }

  // Each of Y, Cb and Cr on its own. Chroma is filtered straight from its subsampled plane with
  // tables built on the block-repeated index, which equals repeating it first.
  Image operator()(const YCbCr& s) const {
    BlockSize b = blockSize(s.ratio);
    WeightTable columns, rows, chromaColumns, chromaRows;
    std::vector<TableJob> jobs{
        {s.width, target.width, target.scaleX, 1, columnAlign<std::uint8_t>(1), &columns},
        {s.height, target.height, target.scaleY, 1, rowAlign<std::uint8_t>(), &rows}};
    if (b.w != 1)
      jobs.push_back({s.width, target.width, target.scaleX, b.w, columnAlign<std::uint8_t>(1),
                      &chromaColumns});
    if (b.h != 1)
      jobs.push_back(
          {s.height, target.height, target.scaleY, b.h, rowAlign<std::uint8_t>(), &chromaRows});
    buildTables(jobs, target.pool);
    const WeightTable& cc = b.w == 1 ? columns : chromaColumns;
    const WeightTable& cr = b.h == 1 ? rows : chromaRows;

    YCbCr r;
    r.width = target.width;
    r.height = target.height;
    r.ratio = Subsampling::k444;
    std::vector<Plane<std::uint8_t>> planes;
    planes.push_back(plainPlane(s.width, s.height, 1, s.y.data(), columns, rows, r.y));
    planes.push_back(plainPlane(s.chromaWidth(), s.chromaHeight(), 1, s.cb.data(), cc, cr, r.cb));
    planes.push_back(plainPlane(s.chromaWidth(), s.chromaHeight(), 1, s.cr.data(), cc, cr, r.cr));
    runPlanes(planes, target.width, target.height, target.pool);
    return r;
  }
};

}  // namespace

Image resampleLanczos3(const Image& src, int targetWidth, int targetHeight, double scaleX,
                       double scaleY, ComputePool& pool) {
  return std::visit(Resampler{Target{targetWidth, targetHeight, scaleX, scaleY, pool}}, src);
}

Image resampleLanczos3(const Image& src, int targetWidth, int targetHeight, ComputePool& pool) {
  return resampleLanczos3(src, targetWidth, targetHeight,
                          static_cast<double>(width(src)) / targetWidth,
                          static_cast<double>(height(src)) / targetHeight, pool);
}

}  // namespace img
