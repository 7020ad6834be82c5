// Generation and encoding of the synthetic benchmark inputs.
#include "bench_inputs.hpp"

#include <jpeglib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "image/png/png_filter.hpp"
#include "service/image_operations.hpp"

namespace bench {
namespace {

// Builds deterministic benchmark images and encodes them. makePhoto paints every pixel from its
// coordinates and a seeded noise source, and the three encoders each start from its result. The
// JPEG path drops alpha and hands rows to libjpeg, the alpha PNG goes through imageToPNG, and the
// RGB PNG is assembled by hand: filter the rows, deflate them as one stream, then wrap that in
// chunks. The PNG paths exit the process when a checked step fails, so their callers have no error
// to test.
std::uint8_t clamp8(double v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// splitmix64: a fixed seed per row keeps the image the same from run to run.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Roughly Gaussian with unit spread: the sum of four uniforms, centred.
  double noise() {
    // One 64-bit draw supplies all four 16-bit uniforms. Their sum lies in 0..4 with mean 2 and
    // deviation about 0.58, so subtracting 2 and scaling by 1.7 gives a spread near 1 and hard
    // limits of ±3.4.
    std::uint64_t r = next();
    double sum = 0;
    for (int i = 0; i < 4; ++i) sum += static_cast<double>((r >> (16 * i)) & 0xFFFF) / 65535.0;
    return (sum - 2.0) * 1.7;
  }
};

struct Shape {
  double cx, cy, r;  // in units of the image's shorter side
  std::uint8_t red, green, blue;
  bool square;
};

// Order matters where shapes overlap, because the last match sets the colour: at (1.00, 0.70) the
// dark square covers the blue disc. A 4:3 landscape image spans 0..1.33 across, so centres beyond
// 1 are still in view.
constexpr Shape kShapes[] = {
    {0.30, 0.35, 0.16, 200, 60, 40, false},   {0.95, 0.55, 0.22, 30, 90, 160, false},
    {0.70, 0.20, 0.10, 230, 210, 70, true},   {1.10, 0.80, 0.12, 20, 20, 25, true},
    {0.45, 0.80, 0.07, 240, 240, 235, false}, {1.25, 0.25, 0.05, 90, 170, 80, false},
};

}  // namespace

// Colour is layered as gradient, shapes, weave, then noise. Alpha takes no random draws, so both
// settings of varyingAlpha give the same RGB.
img::RGBA8 makePhoto(int width, int height, bool varyingAlpha) {
  img::RGBA8 photo{width, height, false, {}};
  photo.pix.resize(static_cast<std::size_t>(width) * height * 4);
  double unit = std::min(width, height);
  // Separable shading terms, computed once per column and per row.
  std::vector<double> colWave(width), colFine(width), rowWave(height), rowFine(height);
  for (int x = 0; x < width; ++x) {
    double u = x / unit;
    colWave[x] = std::sin(u * 5.1) + 0.5 * std::sin(u * 13.7 + 1.0);
    colFine[x] = std::sin(x * 2.1);
  }
  for (int y = 0; y < height; ++y) {
    double v = y / unit;
    rowWave[y] = std::cos(v * 4.3) + 0.5 * std::sin(v * 11.3 + 2.0);
    rowFine[y] = std::sin(y * 1.7);
  }
  for (int y = 0; y < height; ++y) {
    Random random{0x5EED0000ull + static_cast<std::uint64_t>(y)};
    double v = y / unit;
    std::uint8_t* out = photo.pix.data() + static_cast<std::size_t>(y) * width * 4;
    for (int x = 0; x < width; ++x, out += 4) {
      double u = x / unit;
      double shade = 22 * colWave[x] * rowWave[y] + 12 * colWave[x] + 10 * rowWave[y];
      double r = 70 + 110 * u / 1.4 + shade, g = 80 + 90 * v + shade, b = 170 - 80 * u + shade;
      for (const Shape& s : kShapes) {
        double dx = u - s.cx, dy = v - s.cy;
        bool inside =
            s.square ? std::max(std::abs(dx), std::abs(dy)) < s.r : dx * dx + dy * dy < s.r * s.r;
        if (inside) {
          // Runs from 0.8 at the shape's top edge to 1.2 at its bottom. A channel of 240 can reach
          // 288 here, which clamp8 later limits to 255.
          double light = 0.8 + 0.4 * (dy + s.r) / (2 * s.r);
          r = s.red * light, g = s.green * light, b = s.blue * light;
        }
      }
      // A woven texture in the lower band, like fabric or foliage.
      if (v > 0.62 && v < 0.9) {
        double weave = 18 * colFine[x] * rowFine[y];
        r += weave, g += weave * 0.8, b += weave * 0.5;
      }
      // This draw is shared by the three channels, so the noise is mainly in brightness, and each
      // channel adds a smaller one of its own. Changing the number or order of draws alters the
      // rest of the row.
      double luma = 5 * random.noise();
      out[0] = clamp8(r + luma + 2 * random.noise());
      out[1] = clamp8(g + luma + 2 * random.noise());
      out[2] = clamp8(b + luma + 2 * random.noise());
      double alpha = 255;
      if (varyingAlpha) {
        double dx = u - 0.66, dy = v - 0.5;
        // colWave stays within ±1.5, so the centre is at least 270 and clamps to opaque, with
        // alpha falling off by distance.
        alpha = 300 - 260 * std::sqrt(dx * dx + dy * dy) + 20 * colWave[x];
        if (u < 0.1) alpha = 0;
        // Tested last, so the bottom band is opaque even where it crosses the transparent left
        // strip.
        if (v > 0.92) alpha = 255;
      }
      out[3] = clamp8(alpha);
    }
  }
  return photo;
}

namespace {

// Owns a libjpeg compressor and the memory destination it fills. libjpeg's default error
// handler ends the process, which suits a generator whose input is fixed.
struct JpegCompressor {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;

  JpegCompressor() {
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    // libjpeg keeps the addresses of buffer and size and updates them later, so this object must
    // stay where it was built.
    jpeg_mem_dest(&info, &buffer, &size);
  }
  ~JpegCompressor() {
    jpeg_destroy_compress(&info);
    // The memory destination leaves its malloc'd buffer to the caller; destroying the compressor
    // does not release it.
    std::free(buffer);
  }
  JpegCompressor(const JpegCompressor&) = delete;
  JpegCompressor& operator=(const JpegCompressor&) = delete;
};

}  // namespace

std::vector<std::uint8_t> makePhotoJpeg(int width, int height, int quality) {
  img::RGBA8 photo = makePhoto(width, height, false);
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t i = 0, n = static_cast<std::size_t>(width) * height; i < n; ++i)
    std::copy_n(&photo.pix[i * 4], 3, &rgb[i * 3]);

  JpegCompressor c;
  c.info.image_width = static_cast<JDIMENSION>(width);
  c.info.image_height = static_cast<JDIMENSION>(height);
  c.info.input_components = 3;
  c.info.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so that is set first; they also reset the tables, so
  // quality comes after.
  jpeg_set_defaults(&c.info);  // YCbCr with luma sampled 2x2: 4:2:0
  jpeg_set_quality(&c.info, quality, TRUE);
  jpeg_start_compress(&c.info, TRUE);
  // jpeg_write_scanlines advances next_scanline, which drives the loop.
  while (c.info.next_scanline < c.info.image_height) {
    JSAMPROW row = &rgb[static_cast<std::size_t>(c.info.next_scanline) * width * 3];
    jpeg_write_scanlines(&c.info, &row, 1);
  }
  jpeg_finish_compress(&c.info);
  // buffer and size are final only after jpeg_finish_compress; the bytes are copied out before c
  // frees them.
  return {c.buffer, c.buffer + c.size};
}

std::vector<std::uint8_t> makeAlphaPng(int width, int height) {
  img::Encoded png = imageToPNG(makePhoto(width, height, true));
  if (png.error) {
    std::fprintf(stderr, "alpha PNG: %s\n", png.error->text.c_str());
    std::exit(1);
  }
  return std::move(png.value);
}

namespace {

// Most significant byte first: 4000 becomes 00 00 0F A0.
void putBe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void putChunk(std::vector<std::uint8_t>& out, const char* type, const std::uint8_t* body,
              std::size_t size) {
  putBe32(out, static_cast<std::uint32_t>(size));
  // An index rather than a pointer, since the inserts may reallocate. The CRC covers type and body
  // but not the length, which counts the body alone.
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), body, body + size);
  putBe32(out, libdeflate_crc32(0, out.data() + start, out.size() - start));
}

}  // namespace

std::vector<std::uint8_t> makeForeignRgbPng(int width, int height) {
  img::RGBA8 photo = makePhoto(width, height, false);
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 3;
  // Each row behind kRowLead zeros, as filterRowBest reads them; the row above starts as zeros.
  std::vector<std::uint8_t> cur(img::png::kRowLead + rowBytes), prev(cur.size());
  std::vector<std::uint8_t> scratch(4 * rowBytes);
  // Each row takes one extra byte for its filter type: 12001 bytes at width 4000.
  std::vector<std::uint8_t> filtered(static_cast<std::size_t>(height) * (1 + rowBytes));
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* src = &photo.pix[static_cast<std::size_t>(y) * width * 4];
    for (int x = 0; x < width; ++x) std::copy_n(src + 4 * x, 3, &cur[img::png::kRowLead + 3 * x]);
    img::png::filterRowBest(cur.data() + img::png::kRowLead, prev.data() + img::png::kRowLead,
                            rowBytes, 3, &filtered[static_cast<std::size_t>(y) * (1 + rowBytes)],
                            scratch.data());
    // The row just filtered becomes the row above for the next pass; the old one is overwritten
    // past its lead.
    std::swap(cur, prev);
  }

  uLongf zlibBytes = compressBound(static_cast<uLong>(filtered.size()));
  std::vector<std::uint8_t> zlib(zlibBytes);
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::exit(1);
  z.next_in = filtered.data();
  z.avail_in = static_cast<uInt>(filtered.size());
  z.next_out = zlib.data();
  z.avail_out = static_cast<uInt>(zlib.size());
  // The output has compressBound room, so a single Z_FINISH call must complete the stream.
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::exit(1);
  zlib.resize(z.total_out);
  deflateEnd(&z);

  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> header;
  putBe32(header, static_cast<std::uint32_t>(width));
  putBe32(header, static_cast<std::uint32_t>(height));
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit truecolour, no interlace
  putChunk(png, "IHDR", header.data(), header.size());
  // Chunk boundaries carry no meaning to a reader, which joins the bodies. A 150000-byte stream
  // gives 65536, 65536 and 18928.
  constexpr std::size_t kIdatBytes = 64 * 1024;
  for (std::size_t at = 0; at < zlib.size(); at += kIdatBytes)
    putChunk(png, "IDAT", zlib.data() + at, std::min(kIdatBytes, zlib.size() - at));
  putChunk(png, "IEND", nullptr, 0);
  return png;
}

}  // namespace bench
