// libpng as the reference PNG decoder of the tests and fuzz targets.
#pragma once

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "straight16.hpp"

namespace libpng_reference {

struct MemoryReader {
  std::span<const std::uint8_t> data;
  std::size_t pos = 0;
};

inline void readFromMemory(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
  if (n > r->data.size() - r->pos) png_error(png, "read past the end");
  std::memcpy(out, r->data.data() + r->pos, n);
  r->pos += n;
}

inline void quiet(png_structp, png_const_charp) {}

// libpng with every expansion on, into straight 16-bit RGBA; false when libpng refuses the file or
// it has more than maxPixels pixels.
inline bool libpngDecode(std::span<const std::uint8_t> file, Rgba16& out,
                         std::uint64_t maxPixels = UINT64_MAX) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, quiet);
  png_infop info = png_create_info_struct(png);
  MemoryReader reader{file, 0};
  // Declared before setjmp: a longjmp must not skip their destructors.
  std::vector<png_bytep> rows;
  std::vector<std::uint8_t> buffer;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &reader, readFromMemory);
  png_read_info(png, info);
  std::uint64_t pixels =
      std::uint64_t{png_get_image_width(png, info)} * png_get_image_height(png, info);
  if (pixels > maxPixels) png_error(png, "too large to compare");
  png_set_expand(png);
  png_set_expand_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xffff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  out.width = static_cast<int>(png_get_image_width(png, info));
  out.height = static_cast<int>(png_get_image_height(png, info));
  std::size_t rowBytes = png_get_rowbytes(png, info);
  if (rowBytes != static_cast<std::size_t>(out.width) * 8) png_error(png, "unexpected row size");
  buffer.resize(rowBytes * out.height);
  rows.resize(out.height);
  for (int y = 0; y < out.height; ++y) rows[y] = &buffer[y * rowBytes];
  png_read_image(png, rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  out.pix.resize(buffer.size() / 2);
  for (std::size_t i = 0; i < out.pix.size(); ++i) {
    out.pix[i] = static_cast<std::uint16_t>(buffer[2 * i] << 8 | buffer[2 * i + 1]);
  }
  return true;
}

}  // namespace libpng_reference

using libpng_reference::libpngDecode;
