// PNG encoder: sample layout per pixel format, banded conversion and filtering, chunk framing.
#include "image/png/png_encoder.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/compute_pool.hpp"
#include "image/pixel_rows.hpp"
#include "image/png/png_deflate.hpp"
#include "image/png/png_filter.hpp"
#include "image/png/png_format.hpp"
#include "image/png/png_rgb16.hpp"

namespace img {

namespace {

constexpr const char* kSizeError = "png: invalid format: invalid image size: ";
constexpr const char* kMemoryError = "png: out of memory";

constexpr std::uint8_t kGray = 0, kTruecolor = 2, kIndexed = 3, kTruecolorAlpha = 6;

// IDAT data per chunk; any size up to 2^31 - 1 is valid, this keeps chunks ordinary.
constexpr std::size_t kMaxIdat = std::size_t{1} << 20;
// The first sample of row y of an RGBA image.
template <class Rgba>
std::size_t rowStart(const Rgba& i, int y) {
  return static_cast<std::size_t>(y) * i.width * kRgbaChannels;
}

// Writes row y in PNG sample order and byte order.
using RowSource = std::function<void(int y, std::uint8_t* out)>;

struct Plan {
  std::uint8_t colorType = kGray;
  std::uint8_t bitDepth = 8;
  int bytesPerPixel = 1;
  bool filtered = true;
  RowSource source;
};

inline void putBig16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// Bytes of one 16-bit RGB pixel.
constexpr int kRgb16Bytes = 6;

// The colour of `count` 16-bit RGBA pixels as 16-bit RGB in PNG byte order; returns the end.
std::uint8_t* putRgb16(const std::uint16_t* rgba, int count, std::uint8_t* out) {
  for (int x = 0; x < count; ++x, rgba += kRgbaChannels, out += kRgb16Bytes) {
    putBig16(out, rgba[0]);
    putBig16(out + 2, rgba[1]);
    putBig16(out + 4, rgba[2]);
  }
  return out;
}

// Pixels converted by Rgba16Rows this many at a time, through a buffer on the stack.
constexpr int kRunPixels = 64;

// 16-bit RGB from the image read as 16-bit premultiplied RGBA, for CMYK, which is opaque and has
// no RGB samples of its own.
RowSource rgb16Rows(const Image& image) {
  return [rows = Rgba16Rows(image), w = width(image)](int y, std::uint8_t* out) {
    std::array<std::uint16_t, kRunPixels * kRgbaChannels> run;
    for (int x = 0; x < w; x += kRunPixels) {
      const int n = std::min(kRunPixels, w - x);
      rows.read(y, x, n, run.data());
      out = putRgb16(run.data(), n, out);
    }
  };
}

// Un-premultiplies 8-bit colour as (c * 255 + a / 2) / a by multiplying with ceil(2^24 / a):
// for every numerator below 2^16 the product's error stays under 1/a, so the quotient is exact.
class Unpremultiply8 {
 public:
  Unpremultiply8() {
    for (std::uint32_t a = 1; a < kLevels; ++a) reciprocal_[a] = ((1u << kBits) + a - 1) / a;
  }
  std::uint8_t operator()(std::uint32_t c, std::uint32_t a) const {
    std::uint64_t q = (std::uint64_t{c} * kMax8 + a / 2) * reciprocal_[a] >> kBits;
    return static_cast<std::uint8_t>(std::min<std::uint64_t>(q, kMax8));
  }

 private:
  static constexpr std::uint32_t kLevels = 256, kMax8 = kLevels - 1;
  static constexpr int kBits = 24;
  std::array<std::uint32_t, kLevels> reciprocal_{};
};

inline std::uint16_t unpremultiply16(std::uint32_t c, std::uint32_t a) {
  std::uint64_t q = (std::uint64_t{c} * kMax16 + a / 2) / a;
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(q, kMax16));
}

struct Planner {
  const Image& image;
  bool opaque;

  Plan operator()(const Gray8& i) const {
    return {kGray, 8, 1, true, [&i](int y, std::uint8_t* out) {
              std::memcpy(out, &i.pix[static_cast<std::size_t>(y) * i.width], i.width);
            }};
  }

  Plan operator()(const Gray16& i) const {
    return {kGray, 16, 2, true, [&i](int y, std::uint8_t* out) {
              const std::uint16_t* p = &i.pix[static_cast<std::size_t>(y) * i.width];
              for (int x = 0; x < i.width; ++x) putBig16(out + 2 * x, p[x]);
            }};
  }

  Plan operator()(const RGBA8& i) const {
    if (opaque) {
      // With every alpha 255 both forms hold the straight colour.
      return {kTruecolor, 8, 3, true, [&i](int y, std::uint8_t* out) {
                const std::uint8_t* p = &i.pix[rowStart(i, y)];
                for (int x = 0; x < i.width; ++x, p += kRgbaChannels, out += 3) {
                  out[0] = p[0];
                  out[1] = p[1];
                  out[2] = p[2];
                }
              }};
    }
    if (!i.premultiplied) {
      return {kTruecolorAlpha, 8, 4, true, [&i](int y, std::uint8_t* out) {
                std::memcpy(out, &i.pix[rowStart(i, y)],
                            static_cast<std::size_t>(i.width) * kRgbaChannels);
              }};
    }
    auto unpremultiply = std::make_shared<const Unpremultiply8>();
    return {kTruecolorAlpha, 8, 4, true, [&i, unpremultiply](int y, std::uint8_t* out) {
              const Unpremultiply8& u = *unpremultiply;
              const std::uint8_t* p = &i.pix[rowStart(i, y)];
              for (int x = 0; x < i.width; ++x, p += kRgbaChannels, out += kRgbaChannels) {
                std::uint8_t a = p[3];
                if (a == 255) {
                  std::memcpy(out, p, kRgbaChannels);
                } else if (a == 0) {
                  std::memset(out, 0, kRgbaChannels);
                } else {
                  out[0] = u(p[0], a);
                  out[1] = u(p[1], a);
                  out[2] = u(p[2], a);
                  out[3] = a;
                }
              }
            }};
  }

  Plan operator()(const RGBA16& i) const {
    if (opaque) {
      return {kTruecolor, 16, kRgb16Bytes, true,
              [&i](int y, std::uint8_t* out) { putRgb16(&i.pix[rowStart(i, y)], i.width, out); }};
    }
    bool premultiplied = i.premultiplied;
    return {kTruecolorAlpha, 16, 8, true, [&i, premultiplied](int y, std::uint8_t* out) {
              const std::uint16_t* p = &i.pix[rowStart(i, y)];
              for (int x = 0; x < i.width; ++x, p += kRgbaChannels, out += 2 * kRgbaChannels) {
                std::uint16_t a = p[3];
                std::uint16_t r = p[0], g = p[1], b = p[2];
                if (premultiplied && a != 65535) {
                  if (a == 0) {
                    r = g = b = 0;
                  } else {
                    r = unpremultiply16(r, a);
                    g = unpremultiply16(g, a);
                    b = unpremultiply16(b, a);
                  }
                }
                putBig16(out, r);
                putBig16(out + 2, g);
                putBig16(out + 4, b);
                putBig16(out + 6, a);
              }
            }};
  }

  Plan operator()(const YCbCr& i) const {
    auto rows = std::make_shared<const png::YCbCrRgb16Rows>(i);
    return {kTruecolor, 16, kRgb16Bytes, true,
            [rows](int y, std::uint8_t* out) { rows->row(y, out); }};
  }

  Plan operator()(const CMYK&) const {
    return {kTruecolor, 16, kRgb16Bytes, true, rgb16Rows(image)};
  }

  Plan operator()(const Paletted& i) const {
    return {kIndexed, 8, 1, false, [&i](int y, std::uint8_t* out) {
              std::memcpy(out, &i.pix[static_cast<std::size_t>(y) * i.width], i.width);
            }};
  }
};

// Converts and filters rows [y0, y1) into `filtered` (a type byte and the row each), the first
// at filtered[0]. A band starts from its own conversion of the row above it, so bands are
// independent.
void filterBand(const Plan& plan, std::size_t rowBytes, std::size_t y0, std::size_t y1,
                std::uint8_t* filtered) {
  std::size_t stride = rowBytes + 1;
  if (!plan.filtered) {
    for (std::size_t y = y0; y < y1; ++y, filtered += stride) {
      filtered[0] = 0;
      plan.source(static_cast<int>(y), filtered + 1);
    }
    return;
  }
  std::vector<std::uint8_t> rows(2 * (png::kRowLead + rowBytes), 0);
  std::vector<std::uint8_t> scratch(4 * rowBytes);
  std::uint8_t* prev = rows.data() + png::kRowLead;
  std::uint8_t* cur = prev + rowBytes + png::kRowLead;
  if (y0 > 0) plan.source(static_cast<int>(y0 - 1), prev);
  for (std::size_t y = y0; y < y1; ++y, filtered += stride) {
    plan.source(static_cast<int>(y), cur);
    png::filterRowBest(cur, prev, rowBytes, plan.bytesPerPixel, filtered, scratch.data());
    std::swap(prev, cur);
  }
}

void putBig32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                       static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  out.insert(out.end(), b, b + 4);
}

void putChunk(std::vector<std::uint8_t>& out, const char (&type)[5], const std::uint8_t* data,
              std::size_t size) {
  putBig32(out, static_cast<std::uint32_t>(size));
  std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  if (size > 0) out.insert(out.end(), data, data + size);
  putBig32(out, libdeflate_crc32(0, out.data() + start, size + 4));
}

// The stream in IDAT chunks of kMaxIdat bytes (the last shorter), copied once from its parts.
// A chunk's CRC is its type's, continued over the parts it holds: a whole part by its own CRC,
// combined, and a part cut by a chunk's edge over its bytes.
void putIdatChunks(std::vector<std::uint8_t>& out, const png::ZlibParts& stream) {
  static constexpr std::uint8_t kType[4] = {'I', 'D', 'A', 'T'};
  std::size_t left = stream.size();
  auto part = stream.parts.begin();
  std::size_t offset = 0;  // bytes of *part already written
  while (left > 0) {
    std::size_t chunk = std::min(kMaxIdat, left);
    left -= chunk;
    putBig32(out, static_cast<std::uint32_t>(chunk));
    out.insert(out.end(), kType, kType + 4);
    uLong crc = libdeflate_crc32(0, kType, 4);
    while (chunk > 0) {
      std::size_t n = std::min(chunk, part->size - offset);
      out.insert(out.end(), part->data + offset, part->data + offset + n);
      if (n == part->size) {
        crc = crc32_combine(crc, part->crc, static_cast<z_off_t>(n));
      } else {
        crc = libdeflate_crc32(static_cast<std::uint32_t>(crc), part->data + offset, n);
      }
      chunk -= n;
      offset += n;
      if (offset == part->size) {
        ++part;
        offset = 0;
      }
    }
    putBig32(out, static_cast<std::uint32_t>(crc));
  }
}

}  // namespace

Encoded encodePng(const Image& image) { return encodePng(image, &ComputePool::shared()); }

Encoded encodePng(const Image& image, ComputePool* pool) {
  const int w = width(image), h = height(image);
  if (w <= 0 || h <= 0) {
    return {{},
            makeError(ErrorKind::kInvalidInput,
                      kSizeError + std::to_string(w) + "x" + std::to_string(h))};
  }

  Plan plan = std::visit(Planner{image, isOpaque(image)}, image);
  const std::size_t rowBytes = static_cast<std::size_t>(w) * plan.bytesPerPixel;
  const std::size_t stride = rowBytes + 1;
  // Rows are converted and filtered piece by piece just before the piece is compressed, while
  // they are in the cache.
  std::optional<png::ZlibParts> stream = png::zlibRowParts(
      stride, static_cast<std::size_t>(h),
      [&](std::size_t y0, std::size_t y1, std::uint8_t* out) {
        filterBand(plan, rowBytes, y0, y1, out);
      },
      pool);
  if (!stream) return {{}, makeError(ErrorKind::kLimit, kMemoryError)};

  Encoded result;
  std::vector<std::uint8_t>& out = result.value;
  const std::size_t streamBytes = stream->size();
  out.reserve(8 + 25 + 3 * 256 + 12 + 256 + 12 + streamBytes + 12 * (streamBytes / kMaxIdat + 1) +
              12);
  out.insert(out.end(), png::kSignature.begin(), png::kSignature.end());

  std::uint8_t ihdr[13];
  for (int k = 0; k < 4; ++k) {
    ihdr[k] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(w) >> (24 - 8 * k));
    ihdr[4 + k] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(h) >> (24 - 8 * k));
  }
  ihdr[8] = plan.bitDepth;
  ihdr[9] = plan.colorType;
  ihdr[10] = ihdr[11] = ihdr[12] = 0;  // deflate, adaptive filtering, no interlace
  putChunk(out, "IHDR", ihdr, sizeof ihdr);

  if (const auto* paletted = std::get_if<Paletted>(&image)) {
    std::vector<std::uint8_t> plte, trns;
    std::size_t alphaCount = 0;
    for (std::size_t k = 0; k < paletted->palette.size(); ++k) {
      const PaletteColor& c = paletted->palette[k];
      plte.insert(plte.end(), {c.r, c.g, c.b});
      trns.push_back(c.a);
      if (c.a != 255) alphaCount = k + 1;
    }
    putChunk(out, "PLTE", plte.data(), plte.size());
    if (alphaCount > 0) putChunk(out, "tRNS", trns.data(), alphaCount);
  }

  putIdatChunks(out, *stream);
  putChunk(out, "IEND", nullptr, 0);
  return result;
}

}  // namespace img
