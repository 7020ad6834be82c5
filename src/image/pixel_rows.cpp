// Each pixel format's conversion to 16-bit premultiplied RGBA (single pixels and rows), and the
// 8-bit premultiply.
#include "image/pixel_rows.hpp"

#include <algorithm>
#include <cassert>
#include <type_traits>

namespace img {

namespace {

constexpr std::uint16_t kOpaque16 = 0xffff;
constexpr Pixel16 kPastThePalette{0, 0, 0, kOpaque16};

// Steps out past the pixel it wrote, so the loops below call it once per pixel with no index. The
// pointer is taken by reference, so each loop hands it a local copy, because the visitor's own
// pointer is const there.
inline void put(std::uint16_t*& out, const Pixel16& p) {
  out[0] = p.r;
  out[1] = p.g;
  out[2] = p.b;
  out[3] = p.a;
  out += kRgbaChannels;
}

inline Pixel16 premultiplied(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
  return {premultiply16(r, a), premultiply16(g, a), premultiply16(b, a),
          static_cast<std::uint16_t>(a)};
}

// Multiplying by 257 repeats the byte in both halves, 0x12 to 0x1212, so 0 and 255 land exactly on
// 0 and 65535.
inline std::uint16_t widen(std::uint8_t v) { return static_cast<std::uint16_t>(v * kWiden8); }

// The JFIF equations in 16.16 fixed point: R = Y + 1.402 Cr', G = Y - 0.344136 Cb' - 0.714136 Cr',
// B = Y + 1.772 Cb', on a luma widened to 24 bits so the result keeps 16 bits after the shift.
constexpr std::int32_t kCrToR = 91881, kCbToG = 22554, kCrToG = 46802, kCbToB = 116130;
// 0x10101 repeats the luma byte three times, so 255 becomes 0xffffff. The largest sum, 0xffffff +
// 116130 * 127 = 31525725, is well inside int32.
constexpr std::int32_t kWiden8To24 = 0x10101, kChromaZero = 128, kMax24 = 0xffffff;
constexpr int k24To16 = 8;

// Clamping has to come before the narrowing cast: a sum of 0x1000000 would shift to 0x10000 and be
// cut to 0, turning the brightest samples black.
std::uint16_t clamp24to16(std::int32_t v) {
  return static_cast<std::uint16_t>(std::clamp<std::int32_t>(v, 0, kMax24) >> k24To16);
}

// Every sample the layout of image.hpp places must be there.
template <class Format>
[[maybe_unused]] bool holdsItsPixels(const Format& i) {
  std::size_t pixels = static_cast<std::size_t>(i.width) * static_cast<std::size_t>(i.height);
  if constexpr (std::is_same_v<Format, YCbCr>) {
    std::size_t chroma = static_cast<std::size_t>(i.chromaWidth()) * i.chromaHeight();
    return i.y.size() >= pixels && i.cb.size() >= chroma && i.cr.size() >= chroma;
  } else {
    constexpr std::size_t kSamples = std::is_same_v<Format, RGBA8> ||
                                             std::is_same_v<Format, RGBA16> ||
                                             std::is_same_v<Format, CMYK>
                                         ? kRgbaChannels
                                         : 1;
    return i.pix.size() >= pixels * kSamples;
  }
}

// Pixels x .. x + count - 1 of row y of one format.
struct RunReader {
  // One overload per format lets std::visit pick the conversion. out needs room for count *
  // kRgbaChannels samples.
  int y, x, count;
  std::uint16_t* out;
  const std::array<Pixel16, kPaletteSize>& palette;

  // The cast comes first so that the product is taken in size_t and not in int. With width 10, row
  // 2, x 3 and four channels it gives (20 + 3) * 4 = 92.
  std::size_t first(int width, int channels = 1) const {
    return (static_cast<std::size_t>(y) * width + x) * channels;
  }

  void operator()(const Gray8& i) const {
    const std::uint8_t* p = &i.pix[first(i.width)];
    std::uint16_t* o = out;
    for (int k = 0; k < count; ++k) {
      std::uint16_t v = widen(p[k]);
      put(o, {v, v, v, kOpaque16});
    }
  }
  void operator()(const Gray16& i) const {
    const std::uint16_t* p = &i.pix[first(i.width)];
    std::uint16_t* o = out;
    for (int k = 0; k < count; ++k) put(o, {p[k], p[k], p[k], kOpaque16});
  }
  void operator()(const RGBA8& i) const {
    const std::uint8_t* p = &i.pix[first(i.width, kRgbaChannels)];
    std::uint16_t* o = out;
    for (int k = 0; k < count; ++k, p += kRgbaChannels) {
      if (i.premultiplied) {
        put(o, {widen(p[0]), widen(p[1]), widen(p[2]), widen(p[3])});
      } else {
        put(o, premultiplied(widen(p[0]), widen(p[1]), widen(p[2]), widen(p[3])));
      }
    }
  }
  void operator()(const RGBA16& i) const {
    const std::uint16_t* p = &i.pix[first(i.width, kRgbaChannels)];
    std::uint16_t* o = out;
    for (int k = 0; k < count; ++k, p += kRgbaChannels) {
      if (i.premultiplied) {
        put(o, {p[0], p[1], p[2], p[3]});
      } else {
        put(o, premultiplied(p[0], p[1], p[2], p[3]));
      }
    }
  }
  void operator()(const YCbCr& i) const {
    BlockSize b = blockSize(i.ratio);
    const std::uint8_t* luma = &i.y[first(i.width)];
    std::size_t chromaRow = static_cast<std::size_t>(y / b.h) * i.chromaWidth();
    const std::uint8_t* cb = &i.cb[chromaRow];
    const std::uint8_t* cr = &i.cr[chromaRow];
    std::uint16_t* o = out;
    for (int k = 0; k < count; ++k) {
      // The column is divided as a position in the image, not in the run, so a run may begin
      // inside a block: with blocks 2 wide and x = 3, the pixels use chroma 1, 2, 2, 3.
      int cx = (x + k) / b.w;
      put(o, ycbcrToPixel16(luma[k], cb[cx], cr[cx]));
    }
  }
  void operator()(const CMYK& i) const {
    const std::uint8_t* p = &i.pix[first(i.width, kRgbaChannels)];
    std::uint16_t* o = out;
    for (int k = 0; k < count; ++k, p += kRgbaChannels)
      put(o, cmykToPixel16(p[0], p[1], p[2], p[3]));
  }
  void operator()(const Paletted& i) const {
    const std::uint8_t* p = &i.pix[first(i.width)];
    std::uint16_t* o = out;
    // No test against the palette's length is needed here, since the constructor gave the entries
    // past it opaque black.
    for (int k = 0; k < count; ++k) put(o, palette[p[k]]);
  }
};

}  // namespace

// With both chroma samples at 128 only the luma counts: y = 100 gives 0x646464, which shifts to
// 0x6464, the same as widen(100).
Pixel16 ycbcrToPixel16(std::uint8_t y, std::uint8_t cb, std::uint8_t cr) {
  std::int32_t yy = static_cast<std::int32_t>(y) * kWiden8To24;
  std::int32_t cb1 = static_cast<std::int32_t>(cb) - kChromaZero;
  std::int32_t cr1 = static_cast<std::int32_t>(cr) - kChromaZero;
  return {clamp24to16(yy + kCrToR * cr1), clamp24to16(yy - kCbToG * cb1 - kCrToG * cr1),
          clamp24to16(yy + kCbToB * cb1), kOpaque16};
}

Pixel16 cmykToPixel16(std::uint8_t c, std::uint8_t m, std::uint8_t y, std::uint8_t k) {
  // w is what the black ink lets through; at k = 255 it is 0 and all three colours vanish. The
  // largest product, 65535 * 65535, still fits 32 unsigned bits.
  std::uint32_t w = kMax16 - kWiden8 * k;
  return {static_cast<std::uint16_t>((kMax16 - kWiden8 * c) * w / kMax16),
          static_cast<std::uint16_t>((kMax16 - kWiden8 * m) * w / kMax16),
          static_cast<std::uint16_t>((kMax16 - kWiden8 * y) * w / kMax16), kOpaque16};
}

Rgba16Rows::Rgba16Rows(const Image& image) : image_(image), width_(width(image)) {
  assert(std::visit([](const auto& i) { return holdsItsPixels(i); }, image));
  if (const auto* paletted = std::get_if<Paletted>(&image)) {
    // Filled before the copy, so that a short palette leaves opaque black behind its last entry;
    // colours beyond kPaletteSize are ignored.
    palette_.fill(kPastThePalette);
    for (std::size_t k = 0; k < paletted->palette.size() && k < kPaletteSize; ++k) {
      const PaletteColor& c = paletted->palette[k];
      palette_[k] = premultiplied(widen(c.r), widen(c.g), widen(c.b), widen(c.a));
    }
  }
}

void Rgba16Rows::read(int y, int x, int count, std::uint16_t* out) const {
  assert(y >= 0 && y < height(image_) && x >= 0 && count >= 0 && x + count <= width_);
  std::visit(RunReader{y, x, count, out, palette_}, image_);
}

// Each sample is read before its place is written, so in and out may be the same row. For c = 101
// and a = 128, (12928 + 127) / 255 gives 51, where plain truncation would give 50.
void premultiplyRow8(const std::uint8_t* in, int count, std::uint8_t* out) {
  constexpr unsigned kMax8 = 255, kHalf8 = kMax8 / 2;
  for (int x = 0; x < count; ++x, in += kRgbaChannels, out += kRgbaChannels) {
    unsigned a = in[3];
    for (int c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>((in[c] * a + kHalf8) / kMax8);
    out[3] = static_cast<std::uint8_t>(a);
  }
}

}  // namespace img
