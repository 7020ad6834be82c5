// Rows of 16-bit RGB in PNG byte order made straight from YCbCr, the format a JPEG upload
// is stored from: the integers of ycbcrToPixel16, without a pass through 16-bit RGBA.
#pragma once

#include <array>
#include <cstdint>

#include "image/image.hpp"

namespace img::png {

// Which code converts a row: the widest the build and the machine run, or plain C++ (the
// reference the vector code is tested against). Both give the same bytes.
enum class Rgb16Code { kWidest, kScalar };

class YCbCrRgb16Rows {
 public:
  // Refers to the image, which must outlive it and hold its planes whole.
  explicit YCbCrRgb16Rows(const YCbCr& image, Rgb16Code code = Rgb16Code::kWidest);

  // Row y as 6 bytes a pixel: R, G, B, each high byte first.
  void row(int y, std::uint8_t* out) const;

 private:
  const YCbCr& image_;
  BlockSize block_;
  int chromaWidth_;
  bool vector_;
  // The terms of the JFIF equations for each sample value, so that a chroma sample's terms are
  // looked up once for its block and each pixel costs three additions and their clamps.
  std::array<std::int32_t, 256> luma_, crToR_, chromaToG_[2], cbToB_;
};

}  // namespace img::png
