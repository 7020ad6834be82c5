// Straight 16-bit RGBA of an image a PNG decoder made, the canonical form the reference pixels are
// kept in: grey repeated into R, G and B, 8-bit samples widened to 257 v, palette entries looked
// up. Shared by the decoder tests and the fuzz targets.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "image/image.hpp"

struct Rgba16 {
  int width = 0, height = 0;
  std::vector<std::uint16_t> pix;
};

// fault gets what breaks a PNG decoder's promises, empty when nothing does: a premultiplied pixel
// that is not opaque, an index beyond the palette (read as transparent black here), or a JPEG
// pixel format.
inline Rgba16 straight16(const img::Image& image, std::string& fault) {
  Rgba16 r{img::width(image), img::height(image), {}};
  std::size_t n = static_cast<std::size_t>(r.width) * r.height;
  r.pix.resize(n * 4);
  auto put = [&](std::size_t i, unsigned cr, unsigned cg, unsigned cb, unsigned a) {
    std::uint16_t* p = &r.pix[4 * i];
    p[0] = static_cast<std::uint16_t>(cr);
    p[1] = static_cast<std::uint16_t>(cg);
    p[2] = static_cast<std::uint16_t>(cb);
    p[3] = static_cast<std::uint16_t>(a);
  };
  fault.clear();
  if (auto* g = std::get_if<img::Gray8>(&image)) {
    for (std::size_t i = 0; i < n; ++i)
      put(i, g->pix[i] * 257, g->pix[i] * 257, g->pix[i] * 257, 65535);
  } else if (auto* g16 = std::get_if<img::Gray16>(&image)) {
    for (std::size_t i = 0; i < n; ++i) put(i, g16->pix[i], g16->pix[i], g16->pix[i], 65535);
  } else if (auto* c = std::get_if<img::RGBA8>(&image)) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* p = &c->pix[4 * i];
      if (c->premultiplied && p[3] != 255) fault = "premultiplied pixel with alpha";
      put(i, p[0] * 257, p[1] * 257, p[2] * 257, p[3] * 257);
    }
  } else if (auto* c16 = std::get_if<img::RGBA16>(&image)) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint16_t* p = &c16->pix[4 * i];
      if (c16->premultiplied && p[3] != 65535) fault = "premultiplied pixel with alpha";
      put(i, p[0], p[1], p[2], p[3]);
    }
  } else if (auto* pal = std::get_if<img::Paletted>(&image)) {
    for (std::size_t i = 0; i < n; ++i) {
      if (pal->pix[i] >= pal->palette.size()) {
        fault = "index beyond the palette";
        continue;
      }
      img::PaletteColor e = pal->palette[pal->pix[i]];
      put(i, e.r * 257, e.g * 257, e.b * 257, e.a * 257);
    }
  } else {
    fault = "a PNG decoded to a JPEG pixel format";
  }
  return r;
}
