// Source planes, their MCU padding and the coded layout of the JPEG encoder.
#include "image/jpeg/jpeg_source.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>

#include "image/pixel_rows.hpp"

namespace img::jpeg {

namespace {

// libjpeg refuses larger coded dimensions, so wider or taller images are coded as an
// equivalent MCU layout within this bound (see Layout).
constexpr int kCodedMaxSide = static_cast<int>(JPEG_MAX_DIMENSION);

// A 16-bit sample to 8 bits, rounded; exact for widened 8-bit samples (257 v -> v).
inline std::uint8_t to8(std::uint32_t v) {
  // Adding 32767 rounds to nearest: 128 gives 0 and 129 gives 1. The largest intermediate, 65535 *
  // 255 + 32767, fits easily in 32 bits.
  return static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u);
}

bool fits(int w, int h) { return w <= kCodedMaxSide && h <= kCodedMaxSide; }

// Finds the smallest k that regroups the MCUs within the bound while keeping their number and
// raster order. At unit 16, 5000 x 1 MCUs (80000 pixels wide) become 2500 x 2 with foldX = 2. The
// division must be exact so that coded rows stay full; 4099 x 1 MCUs have no usable divisor and
// return false.
bool chooseFold(Layout& l) {
  int w = l.mcuCols * l.unit, h = l.mcuRows * l.unit;
  if (fits(w, h)) return true;
  // Folding the width multiplies the height, so an image over the bound on both sides fails here
  // without trying foldY.
  if (w > kCodedMaxSide) {
    for (int k = 2; k <= l.mcuCols; ++k) {
      if (l.mcuCols % k == 0 && fits(w / k, h * k)) {
        l.foldX = k;
        return true;
      }
    }
    return false;
  }
  for (int k = 2; k <= l.mcuRows; ++k) {
    if (l.mcuRows % k == 0 && fits(w * k, h / k)) {
      l.foldY = k;
      return true;
    }
  }
  return false;
}

// Returns row y extended to whole MCUs by repeating the last sample, and rows below the image
// repeat the last row. The plane needs at least one row and one column. The result may point into
// the image or into this slot's scratch, where it lasts until the slot is used again; rows needed
// together therefore take different slots.
const std::uint8_t* paddedRow(const Plane& p, PlaneScratch& s, int y, int slot, int paddedWidth) {
  std::size_t bps = static_cast<std::size_t>(p.bytesPerSample);
  std::uint8_t* scratch = s.padded.data() + static_cast<std::size_t>(slot) * paddedWidth * bps;
  const std::uint8_t* src = p.row(std::min(y, p.height - 1), scratch);
  if (p.width == paddedWidth) return src;
  // A plane's row function may ignore the scratch it is offered and return image memory, which
  // must be copied before it can be extended.
  if (src != scratch) std::memcpy(scratch, src, p.width * bps);
  const std::uint8_t* last = scratch + (p.width - 1) * bps;
  for (int x = p.width; x < paddedWidth; ++x) std::memcpy(scratch + x * bps, last, bps);
  return scratch;
}

// Widening to size_t before multiplying keeps large dimensions from overflowing int. A buffer
// longer than needed is accepted.
bool enough(std::size_t have, int w, int h, int channels) {
  return have >= static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * channels;
}

// The 16 x 16 unit is a plane's share of a 4:2:0 MCU at full resolution; gray and chroma planes
// override it with 8.
Plane rgbPlane(int w, int h, int bps) {
  Plane p;
  p.width = w;
  p.height = h;
  p.bytesPerSample = bps;
  p.unitWidth = p.unitHeight = 16;
  return p;
}

// Chroma row cy resampled to 4:2:0 from any ratio: the mean of the source chroma under the
// 2x2 pixel block, edge pixels repeated.
void chromaRow420(const YCbCr& i, const std::vector<std::uint8_t>& plane, int cy,
                  std::uint8_t* out) {
  BlockSize b = blockSize(i.ratio);
  // Turns block sides 1, 2 and 4 into shifts 0, 1 and 2, so pixel coordinates map to source chroma
  // samples.
  int sx = b.w == 4 ? 2 : b.w - 1, sy = b.h - 1;  // block sides are 1, 2 or 4
  int cw = i.chromaWidth();
  int y0 = 2 * cy, y1 = std::min(2 * cy + 1, i.height - 1);
  const std::uint8_t* r0 = plane.data() + static_cast<std::size_t>(y0 >> sy) * cw;
  const std::uint8_t* r1 = plane.data() + static_cast<std::size_t>(y1 >> sy) * cw;
  int outWidth = (i.width + 1) / 2;
  for (int cx = 0; cx < outWidth; ++cx) {
    // With width 5 the last output, cx = 2, takes pixel 4 twice instead of reading pixel 5. With
    // blocks four wide, cx = 1 maps pixels 2 and 3 to the same sample 0, which then simply counts
    // twice.
    int x0 = (2 * cx) >> sx, x1 = std::min(2 * cx + 1, i.width - 1) >> sx;
    out[cx] = static_cast<std::uint8_t>((r0[x0] + r0[x1] + r1[x0] + r1[x1] + 2) >> 2);
  }
}

// Formats coded as RGB through their 16-bit premultiplied reading (the image model's one
// conversion of each format), narrowed to 8 bits. Bands read rows on several threads at once,
// so each thread widens into a buffer of its own.
Source rgbFrom16(const Image& image, bool ok) {
  Source s;
  s.ok = ok;
  const int width = img::width(image);
  Plane p = rgbPlane(width, img::height(image), 3);
  // Shared ownership keeps the reader alive as long as the row function that captures it.
  auto rows = std::make_shared<const Rgba16Rows>(image);
  p.row = [rows, width](int y, std::uint8_t* out) {
    thread_local std::vector<std::uint16_t> wide;
    // The buffer outlives the call and serves every image this thread reads, so its size is set
    // again for each row.
    wide.resize(static_cast<std::size_t>(width) * kRgbaChannels);
    rows->row(y, wide.data());
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) out[3 * x + c] = to8(wide[kRgbaChannels * x + c]);
    }
    return static_cast<const std::uint8_t*>(out);
  };
  s.planes.push_back(std::move(p));
  return s;
}

// Builds one Source per image format. The row functions refer to the image's own buffers, so the
// image must outlive the Source. They do not check bounds: `ok` says whether the buffers hold all
// samples, and must be consulted before a row is read.
struct SourceBuilder {
  const Image& image;  // the image visited, for the formats read through rgbFrom16

  Source operator()(const Gray8& i) const {
    Source s;
    s.ok = enough(i.pix.size(), i.width, i.height, 1);
    s.gray = true;
    s.space = JCS_GRAYSCALE;
    s.components = 1;
    Plane p = rgbPlane(i.width, i.height, 1);
    p.unitWidth = p.unitHeight = 8;
    p.row = [&i](int y, std::uint8_t*) {
      return i.pix.data() + static_cast<std::size_t>(y) * i.width;
    };
    s.planes.push_back(std::move(p));
    return s;
  }
  Source operator()(const Gray16& i) const {
    return rgbFrom16(image, enough(i.pix.size(), i.width, i.height, 1));
  }
  Source operator()(const RGBA8& i) const {
    bool ok = enough(i.pix.size(), i.width, i.height, 4);
    if (!i.premultiplied) return rgbFrom16(image, ok);
    // Already what is coded: libjpeg skips the fourth byte.
    Source s;
    s.ok = ok;
    s.space = JCS_EXT_RGBX;
    s.components = 4;
    Plane p = rgbPlane(i.width, i.height, 4);
    p.row = [&i](int y, std::uint8_t*) {
      return i.pix.data() + static_cast<std::size_t>(y) * i.width * 4;
    };
    s.planes.push_back(std::move(p));
    return s;
  }
  Source operator()(const RGBA16& i) const {
    return rgbFrom16(image, enough(i.pix.size(), i.width, i.height, 4));
  }
  Source operator()(const YCbCr& i) const {
    Source s;
    s.ok = enough(i.y.size(), i.width, i.height, 1) &&
           enough(i.cb.size(), i.chromaWidth(), i.chromaHeight(), 1) &&
           enough(i.cr.size(), i.chromaWidth(), i.chromaHeight(), 1);
    // Raw planes go to libjpeg as already converted and subsampled YCbCr, so chroma must be
    // delivered at 4:2:0 whatever the source ratio.
    s.raw = true;
    s.space = JCS_YCbCr;
    Plane luma = rgbPlane(i.width, i.height, 1);
    luma.row = [&i](int y, std::uint8_t*) {
      return i.y.data() + static_cast<std::size_t>(y) * i.width;
    };
    s.planes.push_back(std::move(luma));
    for (const std::vector<std::uint8_t>* plane : {&i.cb, &i.cr}) {
      Plane c = rgbPlane((i.width + 1) / 2, (i.height + 1) / 2, 1);
      // Eight chroma samples span the same 16 pixels as a luma unit, so all three planes share one
      // MCU grid and fold alike.
      c.unitWidth = c.unitHeight = 8;
      if (i.ratio == Subsampling::k420) {
        c.row = [&i, plane](int y, std::uint8_t*) {
          return plane->data() + static_cast<std::size_t>(y) * i.chromaWidth();
        };
      } else {
        c.row = [&i, plane](int y, std::uint8_t* out) {
          chromaRow420(i, *plane, y, out);
          return static_cast<const std::uint8_t*>(out);
        };
      }
      s.planes.push_back(std::move(c));
    }
    return s;
  }
  Source operator()(const CMYK& i) const {
    return rgbFrom16(image, enough(i.pix.size(), i.width, i.height, 4));
  }
  Source operator()(const Paletted& i) const {
    return rgbFrom16(image, enough(i.pix.size(), i.width, i.height, 1));
  }
};

}  // namespace

Source makeSource(const Image& image) { return std::visit(SourceBuilder{image}, image); }

bool chooseLayout(const Source& source, int w, int h, Layout& layout) {
  layout = Layout{};
  layout.unit = source.gray ? 8 : 16;
  // Rounds up to whole MCUs: a width of 100 gives 13 columns for gray and 7 for colour.
  layout.mcuCols = (w + layout.unit - 1) / layout.unit;
  layout.mcuRows = (h + layout.unit - 1) / layout.unit;
  return chooseFold(layout);
}

// Each plane gets kBatchRows slots, sized for this layout; codedRow() computes its offsets from
// the same numbers, so scratch must not be used with another layout. Rows are written into it, so
// threads working at once need separate scratch.
std::vector<PlaneScratch> makeScratch(const Source& source, const Layout& layout) {
  std::vector<PlaneScratch> out(source.planes.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const Plane& p = source.planes[i];
    std::size_t rowBytes =
        static_cast<std::size_t>(layout.mcuCols) * p.unitWidth * p.bytesPerSample;
    out[i].padded.resize(rowBytes * kBatchRows);
    if (layout.foldY > 1) out[i].joined.resize(rowBytes * layout.foldY * kBatchRows);
  }
  return out;
}

// Maps row cy of the coded layout back to source rows, in the plane's own units. With unit height
// 16, cy = 50 is row 2 of unit row 3. Under foldX = 2 that is the right half of source row 18;
// under foldY = 2 it is source rows 98 and 114 side by side.
const std::uint8_t* codedRow(const Plane& p, PlaneScratch& s, const Layout& l, int cy, int slot) {
  int paddedWidth = l.mcuCols * p.unitWidth;
  int unitRow = cy / p.unitHeight, r = cy % p.unitHeight;
  std::size_t bps = static_cast<std::size_t>(p.bytesPerSample);
  if (l.foldX > 1) {
    int part = unitRow % l.foldX;
    const std::uint8_t* row =
        paddedRow(p, s, (unitRow / l.foldX) * p.unitHeight + r, slot, paddedWidth);
    return row + static_cast<std::size_t>(part) * (paddedWidth / l.foldX) * bps;
  }
  if (l.foldY > 1) {
    std::size_t rowBytes = static_cast<std::size_t>(paddedWidth) * bps;
    std::uint8_t* out = s.joined.data() + static_cast<std::size_t>(slot) * rowBytes * l.foldY;
    for (int t = 0; t < l.foldY; ++t) {
      int y = (unitRow * l.foldY + t) * p.unitHeight + r;
      // Each part passes through the same padding slot, so it has to be copied out before the next
      // one overwrites it.
      std::memcpy(out + t * rowBytes, paddedRow(p, s, y, slot, paddedWidth), rowBytes);
    }
    return out;
  }
  return paddedRow(p, s, cy, slot, paddedWidth);
}

void writeBatch(jpeg_compress_struct& cinfo, const Source& source,
                std::vector<PlaneScratch>& scratch, const Layout& layout, int y0, int rowEnd) {
  std::array<std::array<JSAMPROW, kBatchRows>, 3> rows{};
  if (source.raw) {
    // A raw write takes a full batch, even past the image's end, where paddedRow() repeats the
    // last row; rowEnd matters only for scanlines. Each row has its own slot because libjpeg reads
    // them all in one call.
    for (int i = 0; i < kBatchRows; ++i)
      rows[0][i] = const_cast<JSAMPROW>(codedRow(source.planes[0], scratch[0], layout, y0 + i, i));
    for (int c = 1; c < 3; ++c) {
      // Chroma has half the rows, so y0 must be even for both to start at the same place.
      for (int i = 0; i < kBatchRows / 2; ++i) {
        rows[c][i] =
            const_cast<JSAMPROW>(codedRow(source.planes[c], scratch[c], layout, y0 / 2 + i, i));
      }
    }
    JSAMPARRAY planes[3] = {rows[0].data(), rows[1].data(), rows[2].data()};
    jpeg_write_raw_data(&cinfo, planes, kBatchRows);
    return;
  }
  int n = std::min(kBatchRows, rowEnd - y0);
  for (int i = 0; i < n; ++i)
    rows[0][i] = const_cast<JSAMPROW>(codedRow(source.planes[0], scratch[0], layout, y0 + i, i));
  jpeg_write_scanlines(&cinfo, rows[0].data(), static_cast<JDIMENSION>(n));
}

}  // namespace img::jpeg
