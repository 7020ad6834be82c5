// Source planes, their MCU padding and the coded layout of the JPEG encoder.
#include "image/jpeg_source.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace img::jpeg {

namespace {

// libjpeg refuses larger coded dimensions, so wider or taller images are coded as an
// equivalent MCU layout within this bound (see Layout).
constexpr int kCodedMaxSide = static_cast<int>(JPEG_MAX_DIMENSION);

// A 16-bit sample to 8 bits, rounded; exact for widened 8-bit samples (257 v -> v).
inline std::uint8_t to8(std::uint32_t v) {
  // Adding 32767 before the division rounds to nearest: 32768 gives 8388607 / 65535 = 128. At v =
  // 65535 the numerator is about 16.7 million, so 32 bits suffice.
  return static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u);
}

bool fits(int w, int h) { return w <= kCodedMaxSide && h <= kCodedMaxSide; }

// Trades one side for the other by the smallest factor k that brings both within the bound; the
// number of MCUs stays the same. With 16-pixel units, 5000 x 10 MCUs are 80000 x 160 pixels;
// against libjpeg's limit of 65500, k = 2 gives 40000 x 320. Returns false with both folds
// untouched when no factor works, as when both sides are too large.
bool chooseFold(Layout& l) {
  int w = l.mcuCols * l.unit, h = l.mcuRows * l.unit;
  if (fits(w, h)) return true;
  if (w > kCodedMaxSide) {
    for (int k = 2; k <= l.mcuCols; ++k) {
      // k must divide the MCU count exactly, since every coded row holds the same number of whole
      // MCUs. A prime count such as 4099 leaves only k = 4099.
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

// The result points either into the image or into this slot's part of the scratch buffer, so it
// holds only until the slot is used again. Rows below the image repeat the last one, which needs a
// height of at least 1.
const std::uint8_t* paddedRow(const Plane& p, PlaneScratch& s, int y, int slot, int paddedWidth) {
  std::size_t bps = static_cast<std::size_t>(p.bytesPerSample);
  std::uint8_t* scratch = s.padded.data() + static_cast<std::size_t>(slot) * paddedWidth * bps;
  const std::uint8_t* src = p.row(std::min(y, p.height - 1), scratch);
  if (p.width == paddedWidth) return src;
  // A converting row function has already written to scratch, and a memcpy of a buffer onto itself
  // is undefined.
  if (src != scratch) std::memcpy(scratch, src, p.width * bps);
  const std::uint8_t* last = scratch + (p.width - 1) * bps;
  // For 21 pixels padded to 32, pixels 21 to 31 become copies of pixel 20.
  for (int x = p.width; x < paddedWidth; ++x) std::memcpy(scratch + x * bps, last, bps);
  return scratch;
}

// The product is formed in size_t because 50000 x 50000 already overflows a 32-bit int. Surplus
// samples are accepted.
bool enough(std::size_t have, int w, int h, int channels) {
  return have >= static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * channels;
}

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
  int sx = b.w == 4 ? 2 : b.w - 1, sy = b.h - 1;  // block sides are 1, 2 or 4
  int cw = i.chromaWidth();
  // An odd height leaves the last block one row short: for height 5 and cy = 2, y0 and y1 are both
  // 4.
  int y0 = 2 * cy, y1 = std::min(2 * cy + 1, i.height - 1);
  const std::uint8_t* r0 = plane.data() + static_cast<std::size_t>(y0 >> sy) * cw;
  const std::uint8_t* r1 = plane.data() + static_cast<std::size_t>(y1 >> sy) * cw;
  int outWidth = (i.width + 1) / 2;
  for (int cx = 0; cx < outWidth; ++cx) {
    // For cx = 3, full-width chroma averages columns 6 and 7, while blocks 4 wide read column 1
    // twice.
    int x0 = (2 * cx) >> sx, x1 = std::min(2 * cx + 1, i.width - 1) >> sx;
    out[cx] = static_cast<std::uint8_t>((r0[x0] + r0[x1] + r1[x0] + r1[x1] + 2) >> 2);
  }
}

// The row functions keep a reference to the image, so it must outlive the Source. They check no
// bounds: ok records whether the buffers are long enough and has to be tested before rows are
// read.
struct SourceBuilder {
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
    Source s;
    s.ok = enough(i.pix.size(), i.width, i.height, 1);
    Plane p = rgbPlane(i.width, i.height, 3);
    p.row = [&i](int y, std::uint8_t* out) {
      const std::uint16_t* in = i.pix.data() + static_cast<std::size_t>(y) * i.width;
      for (int x = 0; x < i.width; ++x) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = to8(in[x]);
      return static_cast<const std::uint8_t*>(out);
    };
    s.planes.push_back(std::move(p));
    return s;
  }
  Source operator()(const RGBA8& i) const {
    Source s;
    s.ok = enough(i.pix.size(), i.width, i.height, 4);
    if (i.premultiplied) {
      // Already what is coded: libjpeg skips the fourth byte.
      s.space = JCS_EXT_RGBX;
      s.components = 4;
      Plane p = rgbPlane(i.width, i.height, 4);
      p.row = [&i](int y, std::uint8_t*) {
        return i.pix.data() + static_cast<std::size_t>(y) * i.width * 4;
      };
      s.planes.push_back(std::move(p));
      return s;
    }
    Plane p = rgbPlane(i.width, i.height, 3);
    p.row = [&i](int y, std::uint8_t* out) {
      const std::uint8_t* in = i.pix.data() + static_cast<std::size_t>(y) * i.width * 4;
      for (int x = 0; x < i.width; ++x, in += 4) {
        // Widening by 257 maps 255 to 65535, so opaque pixels keep their colour. Alpha itself is
        // not stored in the output row.
        std::uint32_t a = in[3] * 257u;
        for (int c = 0; c < 3; ++c) out[3 * x + c] = to8(premultiply16(in[c] * 257u, a));
      }
      return static_cast<const std::uint8_t*>(out);
    };
    s.planes.push_back(std::move(p));
    return s;
  }
  Source operator()(const RGBA16& i) const {
    Source s;
    s.ok = enough(i.pix.size(), i.width, i.height, 4);
    Plane p = rgbPlane(i.width, i.height, 3);
    p.row = [&i](int y, std::uint8_t* out) {
      const std::uint16_t* in = i.pix.data() + static_cast<std::size_t>(y) * i.width * 4;
      for (int x = 0; x < i.width; ++x, in += 4) {
        for (int c = 0; c < 3; ++c)
          out[3 * x + c] = to8(i.premultiplied ? in[c] : premultiply16(in[c], in[3]));
      }
      return static_cast<const std::uint8_t*>(out);
    };
    s.planes.push_back(std::move(p));
    return s;
  }
  Source operator()(const YCbCr& i) const {
    Source s;
    s.ok = enough(i.y.size(), i.width, i.height, 1) &&
           enough(i.cb.size(), i.chromaWidth(), i.chromaHeight(), 1) &&
           enough(i.cr.size(), i.chromaWidth(), i.chromaHeight(), 1);
    s.raw = true;
    s.space = JCS_YCbCr;
    Plane luma = rgbPlane(i.width, i.height, 1);
    luma.row = [&i](int y, std::uint8_t*) {
      return i.y.data() + static_cast<std::size_t>(y) * i.width;
    };
    s.planes.push_back(std::move(luma));
    for (const std::vector<std::uint8_t>* plane : {&i.cb, &i.cr}) {
      // Chroma is described at half size, rounded up, whatever the source ratio: a width of 5
      // gives 3 samples. The 8-sample unit set below keeps its MCU count equal to that of luma.
      Plane c = rgbPlane((i.width + 1) / 2, (i.height + 1) / 2, 1);
      c.unitWidth = c.unitHeight = 8;
      if (i.ratio == Subsampling::k420) {
        // The plane pointer is captured by value because the loop variable is gone when rows are
        // read; the vector it points to belongs to the image.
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
    Source s;
    s.ok = enough(i.pix.size(), i.width, i.height, 4);
    Plane p = rgbPlane(i.width, i.height, 3);
    p.row = [&i](int y, std::uint8_t* out) {
      const std::uint8_t* in = i.pix.data() + static_cast<std::size_t>(y) * i.width * 4;
      for (int x = 0; x < i.width; ++x, in += 4) {
        Pixel16 v = cmykToPixel16(in[0], in[1], in[2], in[3]);
        out[3 * x] = to8(v.r);
        out[3 * x + 1] = to8(v.g);
        out[3 * x + 2] = to8(v.b);
      }
      return static_cast<const std::uint8_t*>(out);
    };
    s.planes.push_back(std::move(p));
    return s;
  }
  Source operator()(const Paletted& i) const {
    Source s;
    s.ok = enough(i.pix.size(), i.width, i.height, 1);
    // Indices past the palette read as opaque black, as everywhere in the image model.
    std::array<std::uint8_t, 256 * 3> lut{};
    for (std::size_t k = 0; k < i.palette.size() && k < 256; ++k) {
      const PaletteColor& c = i.palette[k];
      std::uint32_t a = c.a * 257u;
      lut[3 * k] = to8(premultiply16(c.r * 257u, a));
      lut[3 * k + 1] = to8(premultiply16(c.g * 257u, a));
      lut[3 * k + 2] = to8(premultiply16(c.b * 257u, a));
    }
    Plane p = rgbPlane(i.width, i.height, 3);
    // The table is copied into the closure since it is local to this call. An 8-bit index cannot
    // reach past its 256 entries.
    p.row = [&i, lut](int y, std::uint8_t* out) {
      const std::uint8_t* in = i.pix.data() + static_cast<std::size_t>(y) * i.width;
      for (int x = 0; x < i.width; ++x) std::memcpy(out + 3 * x, &lut[3 * in[x]], 3);
      return static_cast<const std::uint8_t*>(out);
    };
    s.planes.push_back(std::move(p));
    return s;
  }
};

}  // namespace

Source makeSource(const Image& image) { return std::visit(SourceBuilder{}, image); }

bool chooseLayout(const Source& source, int w, int h, Layout& layout) {
  layout = Layout{};
  layout.unit = source.gray ? 8 : 16;
  // Partial units count as whole ones: 100 pixels in units of 16 give 115 / 16 = 7.
  layout.mcuCols = (w + layout.unit - 1) / layout.unit;
  layout.mcuRows = (h + layout.unit - 1) / layout.unit;
  return chooseFold(layout);
}

std::vector<PlaneScratch> makeScratch(const Source& source, const Layout& layout) {
  std::vector<PlaneScratch> out(source.planes.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const Plane& p = source.planes[i];
    std::size_t rowBytes =
        static_cast<std::size_t>(layout.mcuCols) * p.unitWidth * p.bytesPerSample;
    // One padded row per slot lets a whole batch stay valid at once. codedRow must be given the
    // same layout, or its offsets would not match these sizes.
    out[i].padded.resize(rowBytes * kBatchRows);
    if (layout.foldY > 1) out[i].joined.resize(rowBytes * layout.foldY * kBatchRows);
  }
  return out;
}

// Keeps the MCUs in raster order while changing the row length. With 16-row units and foldX = 2,
// coded row 20 is the right half of image row 4; with foldY = 2 it is image rows 36 and 52 side by
// side.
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
      // Each pass reuses the same padded slot, so the row is copied out before the next one
      // overwrites it.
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
    // Raw data goes in as a full batch even at the bottom edge, where paddedRow supplies repeated
    // rows, so rowEnd plays no part here.
    for (int i = 0; i < kBatchRows; ++i)
      rows[0][i] = const_cast<JSAMPROW>(codedRow(source.planes[0], scratch[0], layout, y0 + i, i));
    for (int c = 1; c < 3; ++c) {
      for (int i = 0; i < kBatchRows / 2; ++i) {
        rows[c][i] =
            const_cast<JSAMPROW>(codedRow(source.planes[c], scratch[c], layout, y0 / 2 + i, i));
      }
    }
    JSAMPARRAY planes[3] = {rows[0].data(), rows[1].data(), rows[2].data()};
    jpeg_write_raw_data(&cinfo, planes, kBatchRows);
    return;
  }
  // The final scanline batch may be shorter, so that no rows beyond rowEnd are passed to libjpeg.
  int n = std::min(kBatchRows, rowEnd - y0);
  for (int i = 0; i < n; ++i)
    rows[0][i] = const_cast<JSAMPROW>(codedRow(source.planes[0], scratch[0], layout, y0 + i, i));
  jpeg_write_scanlines(&cinfo, rows[0].data(), static_cast<JDIMENSION>(n));
}

}  // namespace img::jpeg
