// Pixel access and conversions of the image model.
#include "image/image.hpp"

#include <algorithm>

namespace img {

BlockSize blockSize(Subsampling s) {
  switch (s) {
    case Subsampling::k444:
      return {1, 1};
    case Subsampling::k422:
      return {2, 1};
    case Subsampling::k420:
      return {2, 2};
    case Subsampling::k440:
      return {1, 2};
    case Subsampling::k411:
      return {4, 1};
    case Subsampling::k410:
      return {4, 2};
  }
  return {1, 1};
}

int YCbCr::chromaWidth() const {
  int bw = blockSize(ratio).w;
  return (width + bw - 1) / bw;
}

int YCbCr::chromaHeight() const {
  int bh = blockSize(ratio).h;
  return (height + bh - 1) / bh;
}

int width(const Image& image) {
  return std::visit([](const auto& i) { return i.width; }, image);
}

int height(const Image& image) {
  return std::visit([](const auto& i) { return i.height; }, image);
}

namespace {

std::uint16_t clamp24to16(std::int32_t v) {
  return static_cast<std::uint16_t>(std::clamp<std::int32_t>(v, 0, 0xffffff) >> 8);
}

}  // namespace

// The JFIF equations in 16.16 fixed point on a luma widened to 24 bits, so the result keeps
// 16 bits of precision after the shift.
Pixel16 ycbcrToPixel16(std::uint8_t y, std::uint8_t cb, std::uint8_t cr) {
  std::int32_t yy = static_cast<std::int32_t>(y) * 0x10101;
  std::int32_t cb1 = static_cast<std::int32_t>(cb) - 128;
  std::int32_t cr1 = static_cast<std::int32_t>(cr) - 128;
  return {clamp24to16(yy + 91881 * cr1), clamp24to16(yy - 22554 * cb1 - 46802 * cr1),
          clamp24to16(yy + 116130 * cb1), 0xffff};
}

Pixel16 cmykToPixel16(std::uint8_t c, std::uint8_t m, std::uint8_t y, std::uint8_t k) {
  std::uint32_t w = 65535 - 257u * k;
  return {static_cast<std::uint16_t>((65535 - 257u * c) * w / 65535),
          static_cast<std::uint16_t>((65535 - 257u * m) * w / 65535),
          static_cast<std::uint16_t>((65535 - 257u * y) * w / 65535), 0xffff};
}

namespace {

struct PixelReader {
  int x, y;

  Pixel16 operator()(const Gray8& i) const {
    std::uint16_t v = i.pix[static_cast<std::size_t>(y) * i.width + x] * 257;
    return {v, v, v, 0xffff};
  }
  Pixel16 operator()(const Gray16& i) const {
    std::uint16_t v = i.pix[static_cast<std::size_t>(y) * i.width + x];
    return {v, v, v, 0xffff};
  }
  Pixel16 operator()(const RGBA8& i) const {
    const std::uint8_t* p = &i.pix[(static_cast<std::size_t>(y) * i.width + x) * 4];
    std::uint32_t a = p[3] * 257u;
    if (i.premultiplied) {
      return {static_cast<std::uint16_t>(p[0] * 257), static_cast<std::uint16_t>(p[1] * 257),
              static_cast<std::uint16_t>(p[2] * 257), static_cast<std::uint16_t>(a)};
    }
    return {premultiply16(p[0] * 257u, a), premultiply16(p[1] * 257u, a),
            premultiply16(p[2] * 257u, a), static_cast<std::uint16_t>(a)};
  }
  Pixel16 operator()(const RGBA16& i) const {
    const std::uint16_t* p = &i.pix[(static_cast<std::size_t>(y) * i.width + x) * 4];
    if (i.premultiplied) return {p[0], p[1], p[2], p[3]};
    return {premultiply16(p[0], p[3]), premultiply16(p[1], p[3]), premultiply16(p[2], p[3]), p[3]};
  }
  Pixel16 operator()(const YCbCr& i) const {
    BlockSize b = blockSize(i.ratio);
    std::size_t ci = static_cast<std::size_t>(y / b.h) * i.chromaWidth() + x / b.w;
    return ycbcrToPixel16(i.y[static_cast<std::size_t>(y) * i.width + x], i.cb[ci], i.cr[ci]);
  }
  Pixel16 operator()(const CMYK& i) const {
    const std::uint8_t* p = &i.pix[(static_cast<std::size_t>(y) * i.width + x) * 4];
    return cmykToPixel16(p[0], p[1], p[2], p[3]);
  }
  Pixel16 operator()(const Paletted& i) const {
    std::uint8_t index = i.pix[static_cast<std::size_t>(y) * i.width + x];
    PaletteColor c = index < i.palette.size() ? i.palette[index] : PaletteColor{0, 0, 0, 255};
    std::uint32_t a = c.a * 257u;
    return {premultiply16(c.r * 257u, a), premultiply16(c.g * 257u, a),
            premultiply16(c.b * 257u, a), static_cast<std::uint16_t>(a)};
  }
};

}  // namespace

Pixel16 pixel16(const Image& image, int x, int y) { return std::visit(PixelReader{x, y}, image); }

void row16(const Image& image, int y, std::uint16_t* out) {
  int w = width(image);
  for (int x = 0; x < w; ++x) {
    Pixel16 p = pixel16(image, x, y);
    out[0] = p.r;
    out[1] = p.g;
    out[2] = p.b;
    out[3] = p.a;
    out += 4;
  }
}

namespace {

struct OpacityCheck {
  bool operator()(const RGBA8& i) const {
    for (std::size_t k = 3; k < i.pix.size(); k += 4)
      if (i.pix[k] != 255) return false;
    return true;
  }
  bool operator()(const RGBA16& i) const {
    for (std::size_t k = 3; k < i.pix.size(); k += 4)
      if (i.pix[k] != 65535) return false;
    return true;
  }
  bool operator()(const Paletted& i) const {
    std::array<bool, 256> used{};
    for (std::uint8_t index : i.pix) used[index] = true;
    for (std::size_t k = 0; k < 256; ++k)
      if (used[k] && k < i.palette.size() && i.palette[k].a != 255) return false;
    return true;
  }
  template <class Other>
  bool operator()(const Other&) const {
    return true;
  }
};

}  // namespace

bool isOpaque(const Image& image) { return std::visit(OpacityCheck{}, image); }

}  // namespace img
