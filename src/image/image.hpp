// The in-memory image model: one value type per pixel format, held in a variant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "image/limits.hpp"

namespace img {

// w x h, with each side and the product clamped to kMaxPixels (sizes read from headers may be
// anything).
constexpr std::uint64_t clampedPixels(std::uint64_t w, std::uint64_t h) {
  w = w < kMaxPixels ? w : kMaxPixels;
  h = h < kMaxPixels ? h : kMaxPixels;
  return w * h < kMaxPixels ? w * h : kMaxPixels;
}

// Samples per pixel of RGBA8, RGBA16 and CMYK, and of the 16-bit rows every image reads as.
inline constexpr int kRgbaChannels = 4;
// Palette entries an 8-bit index can reach.
inline constexpr std::size_t kPaletteSize = 256;
// The largest 16-bit sample, and the factor that widens an 8-bit one onto 0..kMax16.
inline constexpr std::uint32_t kMax16 = 65535;
inline constexpr std::uint32_t kWiden8 = 257;

// Rows are stored top to bottom without padding: sample (x, y, c) of a format with
// n channels lives at pix[(y * width + x) * n + c].
struct Gray8 {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pix;
};

struct Gray16 {
  int width = 0, height = 0;
  std::vector<std::uint16_t> pix;
};

struct RGBA8 {
  int width = 0, height = 0;
  bool premultiplied = true;
  std::vector<std::uint8_t> pix;  // r, g, b, a
};

struct RGBA16 {
  int width = 0, height = 0;
  bool premultiplied = true;
  std::vector<std::uint16_t> pix;  // r, g, b, a
};

// Chroma block width x height of each ratio.
enum class Subsampling { k444, k422, k420, k440, k411, k410 };

struct BlockSize {
  int w, h;
};
BlockSize blockSize(Subsampling s);

// Luma at full resolution; Cb and Cr each hold one sample per chroma block, in planes of
// chromaWidth() x chromaHeight() (partial blocks at the right and bottom edge count).
struct YCbCr {
  int width = 0, height = 0;
  Subsampling ratio = Subsampling::k444;
  std::vector<std::uint8_t> y, cb, cr;

  int chromaWidth() const;
  int chromaHeight() const;
};

struct CMYK {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pix;  // c, m, y, k
};

// Straight (not premultiplied) colour with alpha, as PNG's PLTE and tRNS give it.
struct PaletteColor {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct Paletted {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pix;      // one index per pixel, always < palette.size()
  std::vector<PaletteColor> palette;  // at most 256 entries
};

using Image = std::variant<Gray8, Gray16, RGBA8, RGBA16, YCbCr, CMYK, Paletted>;

// *No image* is std::nullopt: distinct from every image, also from one without pixels.
using MaybeImage = std::optional<Image>;

// What a decoder gives: an image and no error, or no image and its error.
using Decoded = Result<MaybeImage>;

// 16-bit premultiplied RGBA, the common form every pixel can be read as.
struct Pixel16 {
  std::uint16_t r, g, b, a;
};

int width(const Image& image);
int height(const Image& image);

// Reads pixel (x, y) as 16-bit premultiplied RGBA by the conversions of the image model (see
// Rgba16Rows in image/pixel_rows.hpp, which reads whole rows).
Pixel16 pixel16(const Image& image, int x, int y);

// True when every pixel is fully opaque (always for grey, YCbCr and CMYK).
bool isOpaque(const Image& image);

// Single-pixel conversions shared by the codecs.
Pixel16 ycbcrToPixel16(std::uint8_t y, std::uint8_t cb, std::uint8_t cr);
Pixel16 cmykToPixel16(std::uint8_t c, std::uint8_t m, std::uint8_t y, std::uint8_t k);
// Premultiplies straight 16-bit colour: c * a / 65535, truncated.
inline std::uint16_t premultiply16(std::uint32_t c, std::uint32_t a) {
  return static_cast<std::uint16_t>(c * a / kMax16);
}

}  // namespace img
