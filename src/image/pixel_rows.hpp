// Rows of any pixel format read as 16-bit premultiplied RGBA: each format's conversion once, for
// the pixel reader, the encoders and the resampler.
#pragma once

#include <array>
#include <cstdint>

#include "image/image.hpp"

namespace img {

// Reads runs of pixels of one image as 16-bit premultiplied RGBA, kRgbaChannels samples per
// pixel, by the conversions of the image model: 8-bit samples widen to 257 v, YCbCr by the JFIF
// equations, CMYK by (65535 - 257c)(65535 - 257k) / 65535, straight alpha premultiplied as
// c * a / 65535 truncated, and indices past the palette as opaque black. Refers to the image,
// which must outlive it; a palette is converted once, when the reader is made.
class Rgba16Rows {
 public:
  explicit Rgba16Rows(const Image& image);

  // Pixels x .. x + count - 1 of row y, all inside the image.
  void read(int y, int x, int count, std::uint16_t* out) const;

  // The whole of row y.
  void row(int y, std::uint16_t* out) const { read(y, 0, width_, out); }

 private:
  const Image& image_;
  int width_;
  std::array<Pixel16, kPaletteSize> palette_;  // set for a Paletted image only
};

// Straight 8-bit RGBA, `count` pixels, premultiplied with rounding to nearest, (c a + 127) / 255:
// the resampler's 8-bit form, which keeps more of the colour than narrowing the 16-bit one.
void premultiplyRow8(const std::uint8_t* in, int count, std::uint8_t* out);

}  // namespace img
