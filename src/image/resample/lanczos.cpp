// The two resampling passes over bands of rows, and the dispatch by pixel format; the pixel
// kernels they call are in lanczos_kernels.
#include "image/resample/lanczos.hpp"

#include <algorithm>
#include <cassert>
#include <concepts>
#include <functional>
#include <memory>

#include "image/pixel_rows.hpp"
#include "image/resample/lanczos_kernels.hpp"
#include "image/resample/lanczos_weights.hpp"
#include "image/spread.hpp"

namespace img {

namespace {

// Below this many multiply-adds a band is not worth handing to another thread.
constexpr long long kMinBandWork = 1 << 16;
// Bands per thread (the caller's included), so that uneven bands still keep every thread busy.
constexpr long long kBandsPerThread = 4;

// ---- Planes: one channel group filtered from its stored samples to the target size.

// Fills one row in the filter's sample form (e.g. premultiplied) from a source that needs it.
template <class T>
using RowConvert = std::function<void(int y, T* row)>;

template <class T>
struct Plane {
  int storedWidth = 0, storedHeight = 0, channels = 1;
  const T* data = nullptr;  // storedWidth * channels samples per row, unless convert is set
  RowConvert<T> convert;
  const WeightTable* columns = nullptr;  // along x
  const WeightTable* rows = nullptr;     // along y
  std::vector<std::int16_t> prepared;    // 8-bit, 4 channels: column weights in the kernel's form
  std::unique_ptr<T[]> intermediate;     // targetWidth x storedHeight, filled by the first pass
  std::vector<T>* out = nullptr;         // targetWidth x targetHeight
};

// The tap multiples the kernels of each sample size and channel count step by.
template <class T>
constexpr int columnAlign(int channels) {
  if constexpr (sizeof(T) == 1) return channels == 1 ? kColumnTapAlign8x1 : kColumnTapAlign8x4;
  return channels == 1 ? kColumnTapAlign16x1 : kColumnTapAlign16x4;
}

template <class T>
constexpr int rowAlign() {
  return sizeof(T) == 1 ? kRowTapAlign8 : kRowTapAlign16;
}

template <class T>
void horizontalRow(const LanczosKernels& k, const Plane<T>& p, const T* row, int targetWidth,
                   T* out) {
  if constexpr (sizeof(T) == 1) {
    if (p.channels == 1) return k.horizontal8x1(row, *p.columns, targetWidth, out);
    return k.horizontal8x4(row, *p.columns, p.prepared.data(), targetWidth, out);
  } else {
    if (p.channels == 1) return k.horizontal16x1(row, *p.columns, targetWidth, out);
    return k.horizontal16x4(row, *p.columns, targetWidth, out);
  }
}

template <class T>
void verticalRow(const LanczosKernels& k, const WeightTable& t, int y, const T* const* rows,
                 std::size_t n, T* out) {
  const std::size_t at = static_cast<std::size_t>(y) * t.taps;
  if constexpr (sizeof(T) == 1) {
    k.vertical8(rows, &t.fixed[at], t.taps, n, out);
  } else {
    k.vertical16(rows, &t.weights[at], t.taps, n, out);
  }
}

// The weight window of every target sample lies inside a stored axis of `length` samples (or of
// the taps a short axis is padded to), and the taps are a multiple of the kernel's step.
[[maybe_unused]] bool windowsInside(const WeightTable& t, int length, int align) {
  if (t.taps <= 0 || t.taps % align != 0) return false;
  const int padded = std::max(length, t.taps);
  return std::all_of(t.start.begin(), t.start.end(),
                     [&](int s) { return s >= 0 && s + t.taps <= padded; });
}

// A band count that keeps the free threads busy without making bands too small to pay off;
// one band when only the caller is free.
int bandCount(int rows, long long workPerRow, unsigned threads) {
  if (threads < 2) return 1;
  long long byWork = std::max(1LL, workPerRow * rows / kMinBandWork);
  long long byThreads = kBandsPerThread * static_cast<long long>(threads);
  return static_cast<int>(std::min<long long>({rows, byWork, byThreads}));
}

struct Band {
  int plane, first, last;
};

// Stored row y of a plane through the first pass into `out` (targetWidth samples a channel);
// scratch holds a row where the plane's own cannot be read in place.
template <class T>
void firstPassRow(const LanczosKernels& kernels, const Plane<T>& p, int y, int targetWidth,
                  std::vector<T>& scratch, T* out) {
  const std::size_t srcRow = static_cast<std::size_t>(p.storedWidth) * p.channels;
  const T* row = scratch.data();
  if (p.convert) {
    p.convert(y, scratch.data());
  } else if (p.storedWidth >= p.columns->taps) {
    row = p.data + y * srcRow;
  } else {
    std::copy(p.data + y * srcRow, p.data + (y + 1) * srcRow, scratch.begin());
  }
  horizontalRow(kernels, p, row, targetWidth, out);
}

template <class T>
std::vector<T> firstPassScratch(const Plane<T>& p) {
  if (!p.convert && p.storedWidth >= p.columns->taps) return {};
  return std::vector<T>(
      static_cast<std::size_t>(std::max(p.storedWidth, p.columns->taps)) * p.channels, 0);
}

// Both passes on one thread, row by row: each target row is made as soon as the first pass has
// the stored rows its window needs, which are kept in a ring of `taps` rows instead of a whole
// intermediate image, so they are still in cache when the second pass reads them. The same
// kernels on the same rows as the two-pass form, so the same samples.
template <class T>
void fusedPlane(const LanczosKernels& kernels, const Plane<T>& p, int targetWidth,
                int targetHeight) {
  const WeightTable& t = *p.rows;
  const std::size_t n = static_cast<std::size_t>(targetWidth) * p.channels;
  const int ring = t.taps;  // a window's rows are consecutive, so they fall in distinct slots
  std::vector<T> rowsHeld(n * static_cast<std::size_t>(ring));
  std::vector<T> scratch = firstPassScratch(p);
  std::vector<const T*> rows(static_cast<std::size_t>(t.taps));
  auto slot = [&](int y) { return rowsHeld.data() + static_cast<std::size_t>(y % ring) * n; };
  int made = 0;  // stored rows [0, made) have been through the first pass
  for (int y = 0; y < targetHeight; ++y) {
    const int start = t.start[static_cast<std::size_t>(y)];
    const int last = std::min(start + t.taps, p.storedHeight);  // one past the window's rows
    // Windows only move down, so a row passed over is never needed again.
    made = std::max(made, start);
    for (; made < last; ++made) firstPassRow(kernels, p, made, targetWidth, scratch, slot(made));
    for (int k = 0; k < t.taps; ++k)
      rows[static_cast<std::size_t>(k)] = slot(std::min(start + k, p.storedHeight - 1));
    verticalRow(kernels, t, y, rows.data(), n, p.out->data() + y * n);
  }
}

template <class T>
void runPlanes(std::vector<Plane<T>>& planes, int targetWidth, int targetHeight,
               ComputePool& pool) {
  const LanczosKernels& kernels = lanczosKernels();
  // With no thread free the passes run fused, which needs no intermediate image.
  const bool fused = freeThreads(pool) < 2;
  for (Plane<T>& p : planes) {
    assert(windowsInside(*p.columns, p.storedWidth, columnAlign<T>(p.channels)));
    assert(windowsInside(*p.rows, p.storedHeight, rowAlign<T>()));
    assert(p.columns->start.size() == static_cast<std::size_t>(targetWidth));
    assert(p.rows->start.size() == static_cast<std::size_t>(targetHeight));
    assert(std::is_sorted(p.rows->start.begin(), p.rows->start.end()));
    if (sizeof(T) == 1 && p.channels == kRgbaChannels) p.prepared = kernels.prepare8x4(*p.columns);
    p.out->resize(static_cast<std::size_t>(targetWidth) * p.channels * targetHeight);
    if (fused) continue;
    // Not zeroed: every sample is written by the first pass, which also takes the page faults
    // in parallel.
    p.intermediate = std::make_unique_for_overwrite<T[]>(static_cast<std::size_t>(targetWidth) *
                                                         p.channels * p.storedHeight);
  }
  if (fused) {
    for (const Plane<T>& p : planes) fusedPlane(kernels, p, targetWidth, targetHeight);
    return;
  }

  // Each pass sizes its bands by the threads free when it starts.
  auto makeBands = [&](auto rowsOf, auto workOf) {
    std::vector<Band> bands;
    const unsigned threads = freeThreads(pool);
    for (int i = 0; i < static_cast<int>(planes.size()); ++i) {
      int rows = rowsOf(planes[i]);
      int n = bandCount(rows, workOf(planes[i]), threads);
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
  spreadFor(pool, bands.size(), [&](std::size_t b) {
    const Band& band = bands[b];
    Plane<T>& p = planes[static_cast<std::size_t>(band.plane)];
    std::vector<T> scratch = firstPassScratch(p);
    const std::size_t dstRow = static_cast<std::size_t>(targetWidth) * p.channels;
    for (int y = band.first; y < band.last; ++y)
      firstPassRow(kernels, p, y, targetWidth, scratch, p.intermediate.get() + y * dstRow);
  });

  // Then columns: intermediate rows to targetHeight rows of the result.
  bands = makeBands([&](const Plane<T>&) { return targetHeight; },
                    [&](const Plane<T>& p) {
                      return static_cast<long long>(targetWidth) * p.channels * p.rows->taps;
                    });
  spreadFor(pool, bands.size(), [&](std::size_t b) {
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
      verticalRow(kernels, t, y, rows.data(), n, p.out->data() + y * n);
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
  spreadFor(pool, jobs.size(), [&](std::size_t i) {
    const TableJob& j = jobs[i];
    *j.table = buildWeights(j.srcLen, j.dstLen, j.scale, j.blockDiv, j.tapAlign);
  });
}

// Filters one channel group of w x h stored samples (blocks of 1 x 1) to the target.
template <class T>
std::vector<T> filterPlane(int w, int h, int channels, const T* data, RowConvert<T> convert,
                           const Target& target) {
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

// Rows of any format in the filter's 16-bit form.
RowConvert<std::uint16_t> rgba16Rows(const Image& image) {
  return [rows = Rgba16Rows(image)](int y, std::uint16_t* row) { rows.row(y, row); };
}

// Straight colour in the filter's form: 8-bit premultiplied in 8 bits, rounded; 16-bit as every
// other format reads.
RowConvert<std::uint8_t> premultipliedRows(const RGBA8& s, const Image&) {
  return [&s](int y, std::uint8_t* row) {
    lanczosKernels().premultiply8x4(&s.pix[static_cast<std::size_t>(y) * s.width * kRgbaChannels],
                                    s.width, row);
  };
}

RowConvert<std::uint16_t> premultipliedRows(const RGBA16&, const Image& source) {
  return rgba16Rows(source);
}

struct Resampler {
  const Image& source;
  Target target;

  Image operator()(const Gray8& s) const {
    return Gray8{target.width, target.height,
                 filterPlane<std::uint8_t>(s.width, s.height, 1, s.pix.data(), {}, target)};
  }

  Image operator()(const Gray16& s) const {
    return Gray16{target.width, target.height,
                  filterPlane<std::uint16_t>(s.width, s.height, 1, s.pix.data(), {}, target)};
  }

  // Premultiplied RGBA is filtered as stored; straight RGBA is premultiplied as it is read.
  template <class Rgba>
  requires std::same_as<Rgba, RGBA8> || std::same_as<Rgba, RGBA16> Image
  operator()(const Rgba& s) const {
    using T = typename decltype(s.pix)::value_type;
    RowConvert<T> convert;
    if (!s.premultiplied) convert = premultipliedRows(s, source);
    return Rgba{
        target.width, target.height, true,
        filterPlane<T>(s.width, s.height, kRgbaChannels, s.pix.data(), std::move(convert), target)};
  }

  // Formats without an RGBA layout of their own are read as 16-bit premultiplied RGBA.
  template <class Other>
  requires std::same_as<Other, CMYK> || std::same_as<Other, Paletted> Image
  operator()(const Other& s) const {
    return RGBA16{target.width, target.height, true,
                  filterPlane<std::uint16_t>(s.width, s.height, kRgbaChannels, nullptr,
                                             rgba16Rows(source), target)};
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
  assert(targetWidth > 0 && targetHeight > 0 && width(src) > 0 && height(src) > 0);
  return std::visit(Resampler{src, Target{targetWidth, targetHeight, scaleX, scaleY, pool}}, src);
}

Image resampleLanczos3(const Image& src, int targetWidth, int targetHeight, ComputePool& pool) {
  return resampleLanczos3(src, targetWidth, targetHeight,
                          static_cast<double>(width(src)) / targetWidth,
                          static_cast<double>(height(src)) / targetHeight, pool);
}

}  // namespace img

namespace img {

std::uint64_t resampleHeldPixels(std::uint64_t sourceHeight, std::uint64_t targetWidth,
                                 std::uint64_t targetHeight) {
  return clampedPixels(targetWidth, targetHeight) + clampedPixels(targetWidth, sourceHeight);
}

}  // namespace img
