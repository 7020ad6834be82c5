// What libjpeg is fed for each image format: planes of rows padded to whole MCUs, and the MCU
// layout they are coded in.
#pragma once

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
// clang-format on

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "image/image.hpp"

namespace img::jpeg {

// Rows handed to libjpeg per call: one MCU row at 4:2:0, two of a grey image.
inline constexpr int kBatchRows = 16;

// One plane of source samples as libjpeg is to see it: rows padded to whole MCUs by
// repeating the last sample and the last row, as T.81 recommends. Read-only once built, so
// bands of one image may read it at once, each with scratch of its own.
struct Plane {
  int width = 0, height = 0;  // real samples
  int bytesPerSample = 1;
  int unitWidth = 0, unitHeight = 0;  // samples per MCU
  // Gives real row y: a pointer into the image, or `out` (width samples) after converting.
  std::function<const std::uint8_t*(int y, std::uint8_t* out)> row;
};

// Bytes that are not cleared when made: the encoder's scratch rows and bands' buffers are
// written before they are read, and clearing them costs a pass over every byte for each image
// (and faults every fresh page in on the thread that makes them).
class Buffer {
 public:
  std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  // At least `size` bytes, keeping the first `keep`.
  void resize(std::size_t size, std::size_t keep = 0) {
    if (size <= size_) return;
    std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[size]);
    if (keep) std::memcpy(bigger.get(), bytes_.get(), keep);
    bytes_ = std::move(bigger);
    size_ = size;
  }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

// Where a reader of one plane pads and joins its rows.
struct PlaneScratch {
  Buffer padded;  // kBatchRows rows of whole MCUs
  Buffer joined;  // kBatchRows coded rows, when real rows are joined
};

// The MCU grid of the image and how it is laid out for libjpeg. MCUs are coded in raster
// order, so a grid may be coded as foldX times narrower (each MCU row split into foldX coded
// rows) or foldY times shorter (foldY MCU rows side by side) with identical scan data; the
// frame header then gets the real size.
struct Layout {
  int unit = 8;  // MCU side in pixels
  int mcuCols = 0, mcuRows = 0;
  int foldX = 1, foldY = 1;

  int codedWidth() const { return mcuCols * unit / foldX * foldY; }
  int codedHeight() const { return mcuRows * unit * foldX / foldY; }
  int codedMcuRows() const { return codedHeight() / unit; }
};

// What libjpeg is fed for one source format.
struct Source {
  bool ok = true;  // false when the pixel data is shorter than the image
  bool gray = false;
  bool raw = false;  // YCbCr planes through jpeg_write_raw_data
  J_COLOR_SPACE space = JCS_RGB;
  int components = 3;
  std::vector<Plane> planes;
};

// The source of `image`, which must outlive it.
Source makeSource(const Image& image);

// The layout of a w x h image coded with `source`; false when no layout fits libjpeg's bound.
bool chooseLayout(const Source& source, int w, int h, Layout& layout);

std::vector<PlaneScratch> makeScratch(const Source& source, const Layout& layout);

// Row cy of the plane in the coded layout; valid until `slot` (< kBatchRows) is used again.
const std::uint8_t* codedRow(const Plane& p, PlaneScratch& scratch, const Layout& l, int cy,
                             int slot);

// Hands libjpeg the kBatchRows coded rows from coded row y0 on (fewer at the end of scanline
// input, where `rowEnd` stops them). libjpeg's errors jump out of here.
void writeBatch(jpeg_compress_struct& cinfo, const Source& source,
                std::vector<PlaneScratch>& scratch, const Layout& layout, int y0, int rowEnd);

}  // namespace img::jpeg
