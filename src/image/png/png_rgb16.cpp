// 16-bit RGB rows in PNG byte order from YCbCr by lookup of each sample's terms.
#include "image/png/png_rgb16.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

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

}  // namespace

YCbCrRgb16Rows::YCbCrRgb16Rows(const YCbCr& image)
    : image_(image), block_(blockSize(image.ratio)), chromaWidth_(image.chromaWidth()) {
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
  for (int x = 0; x < w; ++x, out += 6) {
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
