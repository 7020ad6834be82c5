// Tests of the PNG encoder: header per pixel format, chunk order, samples through libpng, filters.
#include "image/png/png_encoder.hpp"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/compute_pool.hpp"
#include "image/png/png_deflate.hpp"
#include "image/png/png_filter.hpp"
#include "image_helpers.hpp"

namespace img {
namespace {

// ---- Reading the encoder's output ----------------------------------------------------------

struct Chunk {
  // The four letters as they stand in the file, kept as a string so that tests can compare them
  // with names such as "IHDR".
  std::string type;
  // The payload alone; readChunks checks the length and CRC fields and then drops them.
  std::vector<std::uint8_t> data;
};

// PNG stores integers with the high byte first: the bytes 0, 0, 1, 44 read as 300. The bytes are
// widened to unsigned before shifting because a promoted int would overflow for a first byte of
// 128 or more.
std::uint32_t big32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Splits a PNG file into chunks, checking the signature, the lengths and every CRC.
std::vector<Chunk> readChunks(const std::vector<std::uint8_t>& png) {
  static const std::uint8_t kSig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  std::vector<Chunk> chunks;
  // A failed EXPECT does not stop the function, so the size is tested again below before memcmp
  // may read eight bytes.
  EXPECT_GE(png.size(), 8u);
  if (png.size() < 8 || std::memcmp(png.data(), kSig, 8) != 0) {
    ADD_FAILURE() << "no PNG signature";
    return chunks;
  }
  std::size_t at = 8;
  while (at < png.size()) {
    // A chunk without data is exactly 12 bytes: four each of length, type and CRC. With fewer
    // bytes left, the length could not be read and the subtraction in the next check would wrap
    // around.
    if (png.size() - at < 12) {
      ADD_FAILURE() << "truncated chunk at " << at;
      break;
    }
    std::uint32_t len = big32(&png[at]);
    // Compares the length with what remains after the 12 framing bytes instead of adding it to the
    // offset, so a huge length cannot overflow the sum.
    if (png.size() - at - 12 < len) {
      ADD_FAILURE() << "chunk overruns the file at " << at;
      break;
    }
    Chunk c{std::string(reinterpret_cast<const char*>(&png[at + 4]), 4),
            std::vector<std::uint8_t>(png.begin() + at + 8, png.begin() + at + 8 + len)};
    // The CRC covers the type and the data but not the length field, so it runs over len + 4 bytes
    // from at + 4, and the stored value follows the data.
    EXPECT_EQ(big32(&png[at + 8 + len]), libdeflate_crc32(0, &png[at + 4], len + 4))
        << "CRC of " << c.type;
    chunks.push_back(std::move(c));
    at += 12 + len;
  }
  return chunks;
}

// The chunk types in order, with each run of one or more IDAT chunks shown as "IDAT+".
std::string chunkSequence(const std::vector<Chunk>& chunks) {
  std::string s;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    // Skips the second and later chunks of a run, so IHDR, IDAT, IDAT, IEND gives "IHDR IDAT+
    // IEND". A chunk between two IDATs would show as two separate "IDAT+" entries, which makes a
    // broken run visible.
    if (chunks[k].type == "IDAT" && k > 0 && chunks[k - 1].type == "IDAT") continue;
    if (!s.empty()) s += ' ';
    s += chunks[k].type == "IDAT" ? "IDAT+" : chunks[k].type;
  }
  return s;
}

// Joins the data of the IDAT chunks, which together carry one zlib stream, and inflates it. The
// caller states the exact size: a longer stream fails for lack of room, a shorter one shows in the
// count. The result has rawSize bytes even after a failure, zero where nothing was written, so
// callers may index it.
std::vector<std::uint8_t> inflateIdat(const std::vector<Chunk>& chunks, std::size_t rawSize) {
  std::vector<std::uint8_t> z;
  for (const Chunk& c : chunks)
    if (c.type == "IDAT") z.insert(z.end(), c.data.begin(), c.data.end());
  std::vector<std::uint8_t> raw(rawSize);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  std::size_t got = 0;
  libdeflate_result rc =
      libdeflate_zlib_decompress(d, z.data(), z.size(), raw.data(), raw.size(), &got);
  libdeflate_free_decompressor(d);
  EXPECT_EQ(rc, LIBDEFLATE_SUCCESS);
  EXPECT_EQ(got, rawSize);
  return raw;
}

// Straight RGBA at the file's own bit depth, decoded by libpng.
struct Rgba {
  int width = 0, height = 0, depth = 0;
  std::vector<std::uint32_t> samples;  // r, g, b, a per pixel
  std::string error;
  std::vector<std::string> warnings;  // what libpng warned of while reading
};

// State behind libpng's read callback: a borrowed pointer to the file and the offset of the next
// unread byte. It lives on decodeInto's stack, which outlasts the reading.
struct MemoryReader {
  const std::vector<std::uint8_t>* data;
  std::size_t at;
};

// libpng expects this callback to deliver exactly n bytes or to report an error; there is no short
// read.
void readFromMemory(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
  // png_error does not return: it jumps to the setjmp point in decodeInto, so the copy below runs
  // only when n bytes are there.
  if (r->data->size() - r->at < n) png_error(png, "read past end");
  std::memcpy(out, r->data->data() + r->at, n);
  r->at += n;
}

void decodeInto(const std::vector<std::uint8_t>& file, Rgba& out, std::vector<png_byte>& pixels,
                std::vector<png_bytep>& rows) {
  png_structp png = png_create_read_struct(
      PNG_LIBPNG_VER_STRING, &out.warnings, nullptr, [](png_structp p, png_const_charp text) {
        static_cast<std::vector<std::string>*>(png_get_error_ptr(p))->push_back(text);
      });
  png_infop info = png_create_info_struct(png);
  MemoryReader reader{&file, 0};
  if (setjmp(png_jmpbuf(png))) {
    out.error = "libpng failed";
    png_destroy_read_struct(&png, &info, nullptr);
    return;
  }
  png_set_read_fn(png, &reader, readFromMemory);
  png_read_info(png, info);
  out.width = static_cast<int>(png_get_image_width(png, info));
  out.height = static_cast<int>(png_get_image_height(png, info));
  out.depth = png_get_bit_depth(png, info);
  png_set_expand(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, out.depth == 16 ? 0xffff : 0xff, PNG_FILLER_AFTER);
  png_read_update_info(png, info);
  std::size_t rowBytes = png_get_rowbytes(png, info);
  pixels.resize(rowBytes * out.height);
  rows.resize(out.height);
  for (int y = 0; y < out.height; ++y) rows[y] = pixels.data() + y * rowBytes;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
}

Rgba decodeWithLibpng(const std::vector<std::uint8_t>& file) {
  Rgba out;
  std::vector<png_byte> pixels;
  std::vector<png_bytep> rows;
  decodeInto(file, out, pixels, rows);
  if (!out.error.empty()) return out;
  std::size_t n = static_cast<std::size_t>(out.width) * out.height * 4;
  out.samples.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    // A 16-bit sample arrives as two bytes, high one first: 0x12, 0x34 becomes 0x1234. At depth 8
    // each byte is one sample.
    out.samples[k] =
        out.depth == 16 ? (std::uint32_t{pixels[2 * k]} << 8 | pixels[2 * k + 1]) : pixels[k];
  }
  return out;
}

// ---- Test images ----------------------------------------------------------------------------

constexpr int kW = 13, kH = 7;

// The standard fixes the output of mt19937 for a given seed, so the bytes are the same on each run
// and platform; the cast keeps the low eight bits.
std::vector<std::uint8_t> randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

std::vector<std::uint16_t> randomWords(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint16_t> v(n);
  for (auto& w : v) w = static_cast<std::uint16_t>(rng());
  return v;
}

// Alpha of pixel k: a mix of 0, 255 and values between; all 255 when opaque.
template <class T>
void setAlpha(std::vector<T>& pix, T maxval, bool opaque) {
  // k walks the alpha samples and i counts pixels. Pixels with i % 5 equal to 3 or 4 keep the
  // random alpha they already have.
  for (std::size_t k = 3, i = 0; k < pix.size(); k += 4, ++i) {
    if (opaque) {
      pix[k] = maxval;
    } else if (i % 5 == 0) {
      pix[k] = 0;
    } else if (i % 5 == 1) {
      pix[k] = maxval;
    } else if (i % 5 == 2) {
      // The smallest alpha that is not zero, where undoing the premultiplication scales colour the
      // most.
      pix[k] = 1;
    }
  }
}

// Premultiplied samples: colour no larger than alpha.
template <class T>
void premultiply(std::vector<T>& pix, std::uint32_t maxval) {
  // The division rounds down: 200 at alpha 128 becomes 25600 / 255 = 100. Full alpha leaves the
  // colour as it is and zero alpha clears it.
  for (std::size_t k = 0; k < pix.size(); k += 4)
    for (int c = 0; c < 3; ++c)
      pix[k + c] = static_cast<T>(pix[k + c] * std::uint64_t{pix[k + 3]} / maxval);
}

Image rgba8(bool premultiplied, bool opaque) {
  RGBA8 i{kW, kH, premultiplied, randomBytes(kW * kH * 4, 3)};
  // Alpha must be final before premultiply runs, since the colours are scaled by it.
  setAlpha<std::uint8_t>(i.pix, 255, opaque);
  if (premultiplied) premultiply(i.pix, 255);
  return i;
}

Image rgba16(bool premultiplied, bool opaque) {
  RGBA16 i{kW, kH, premultiplied, randomWords(kW * kH * 4, 4)};
  setAlpha<std::uint16_t>(i.pix, 65535, opaque);
  if (premultiplied) premultiply(i.pix, 65535);
  return i;
}

Image ycbcr(Subsampling ratio) {
  // Each plane its own stream of random bytes.
  std::mt19937 rng[3] = {std::mt19937(5), std::mt19937(6), std::mt19937(7)};
  return test_helpers::ycbcrImage(
      kW, kH, ratio, [&](int plane, int, int) { return static_cast<std::uint8_t>(rng[plane]()); });
}

Image paletted(std::vector<PaletteColor> palette) {
  Paletted i{kW, kH, std::vector<std::uint8_t>(kW * kH), palette};
  // Steps of 7 reach each palette entry when the palette size shares no factor with 7: three
  // colours give 0, 1, 2, 0 and five give 0, 2, 4, 1, 3. The palette must not be empty, as its
  // size is the divisor.
  for (std::size_t k = 0; k < i.pix.size(); ++k)
    i.pix[k] = static_cast<std::uint8_t>(k * 7 % palette.size());
  return i;
}

const std::vector<PaletteColor> kOpaquePalette = {
    {10, 20, 30, 255}, {200, 100, 0, 255}, {1, 2, 3, 255}};
// The last non-opaque entry is the fourth, so tRNS holds four alphas.
const std::vector<PaletteColor> kAlphaPalette = {
    {10, 20, 30, 255}, {200, 100, 0, 128}, {1, 2, 3, 255}, {9, 9, 9, 0}, {50, 60, 70, 255}};

// What a decoder must give back: straight samples at the file's bit depth. For premultiplied
// input the un-premultiplied value is not an integer, so `tolerance` is 1.
struct Expected {
  std::vector<double> samples;
  // One value for the whole image: a single translucent premultiplied pixel loosens the comparison
  // for all samples. Zero demands exact equality.
  double tolerance = 0;
};

// Builds the list in the order decodeWithLibpng returns it, row by row with r, g, b, a per pixel,
// so that the two can be compared index by index.
Expected expectedSamples(const Image& image) {
  Expected e;
  int w = width(image), h = height(image);
  e.samples.reserve(static_cast<std::size_t>(w) * h * 4);
  auto push = [&](double r, double g, double b, double a) {
    e.samples.insert(e.samples.end(), {r, g, b, a});
  };
  auto straight = [&](const auto* p, double maxval, bool premultiplied) {
    double a = p[3];
    // At full alpha the premultiplied and the straight colour are equal, so opaque premultiplied
    // images are still compared exactly.
    if (!premultiplied || a == maxval) return push(p[0], p[1], p[2], a);
    e.tolerance = 1;
    // Colour under zero alpha cannot be recovered, so zeros are expected; returning here also
    // avoids dividing by zero.
    if (a == 0) return push(0, 0, 0, 0);
    // For example 100 at alpha 128 gives 100 * 255 / 128 = 199.2, so both 199 and 200 pass with
    // tolerance 1. The minimum caps a colour that exceeds its alpha.
    return push(std::min(maxval, p[0] * maxval / a), std::min(maxval, p[1] * maxval / a),
                std::min(maxval, p[2] * maxval / a), a);
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::size_t k = static_cast<std::size_t>(y) * w + x;
      if (const auto* g8 = std::get_if<Gray8>(&image)) {
        push(g8->pix[k], g8->pix[k], g8->pix[k], 255);
      } else if (const auto* g16 = std::get_if<Gray16>(&image)) {
        // Grey samples come back as three equal channels because decodeInto asks libpng for RGB.
        push(g16->pix[k], g16->pix[k], g16->pix[k], 65535);
      } else if (const auto* c8 = std::get_if<RGBA8>(&image)) {
        straight(&c8->pix[4 * k], 255, c8->premultiplied);
      } else if (const auto* c16 = std::get_if<RGBA16>(&image)) {
        straight(&c16->pix[4 * k], 65535, c16->premultiplied);
      } else if (const auto* pal = std::get_if<Paletted>(&image)) {
        PaletteColor c = pal->palette[pal->pix[k]];
        push(c.r, c.g, c.b, c.a);
      } else {
        // YCbCr and CMYK: the RGB of their 16-bit conversion.
        Pixel16 p = pixel16(image, x, y);
        // The expected colour comes from pixel16, so these cases show that the file agrees with
        // that conversion.
        push(p.r, p.g, p.b, 65535);
      }
    }
  }
  return e;
}

// ---- Header, chunks and samples for every pixel format --------------------------------------

struct FormatCase {
  const char* name;
  Image image;
  // PNG colour types: 0 is grey, 2 is RGB, 3 is palette and 6 is RGB with alpha.
  int colorType, bitDepth;
  int trnsLength;  // -1: no tRNS
};

// RGBA sources appear both opaque and translucent because the expected header depends on the
// pixels and not only on the type: opaque ones are stored as colour type 2 without alpha, the
// others as type 6. YCbCr and CMYK are expected as 16-bit RGB.
std::vector<FormatCase> formatCases() {
  return {
      {"Gray8", Gray8{kW, kH, randomBytes(kW * kH, 1)}, 0, 8, -1},
      {"Gray16", Gray16{kW, kH, randomWords(kW * kH, 2)}, 0, 16, -1},
      {"RGBA8StraightOpaque", rgba8(false, true), 2, 8, -1},
      {"RGBA8StraightAlpha", rgba8(false, false), 6, 8, -1},
      {"RGBA8PremultipliedOpaque", rgba8(true, true), 2, 8, -1},
      {"RGBA8PremultipliedAlpha", rgba8(true, false), 6, 8, -1},
      {"RGBA16StraightOpaque", rgba16(false, true), 2, 16, -1},
      {"RGBA16StraightAlpha", rgba16(false, false), 6, 16, -1},
      {"RGBA16PremultipliedOpaque", rgba16(true, true), 2, 16, -1},
      {"RGBA16PremultipliedAlpha", rgba16(true, false), 6, 16, -1},
      {"YCbCr420", ycbcr(Subsampling::k420), 2, 16, -1},
      {"YCbCr444", ycbcr(Subsampling::k444), 2, 16, -1},
      {"YCbCr411", ycbcr(Subsampling::k411), 2, 16, -1},
      {"CMYK", CMYK{kW, kH, randomBytes(kW * kH * 4, 8)}, 2, 16, -1},
      {"PalettedOpaque", paletted(kOpaquePalette), 3, 8, -1},
      {"PalettedAlpha", paletted(kAlphaPalette), 3, 8, 4},
  };
}

class FormatTest : public ::testing::TestWithParam<FormatCase> {};

// Checks the file at byte level without libpng, so a layout that libpng would tolerate still has
// to match.
TEST_P(FormatTest, HeaderAndChunks) {
  const FormatCase& c = GetParam();
  Encoded e = encodePng(c.image);
  ASSERT_FALSE(e.error) << e.error->text;
  std::vector<Chunk> chunks = readChunks(e.value);
  bool isPaletted = std::holds_alternative<Paletted>(c.image);
  std::string want =
      isPaletted ? (c.trnsLength >= 0 ? "IHDR PLTE tRNS IDAT+ IEND" : "IHDR PLTE IDAT+ IEND")
                 : "IHDR IDAT+ IEND";
  std::string got = chunkSequence(chunks);
  EXPECT_EQ(got, want);

  // The comparison of the sequence does not stop the test, so this guards the access to the first
  // chunk.
  ASSERT_FALSE(chunks.empty());
  const Chunk& ihdr = chunks[0];
  ASSERT_EQ(ihdr.data.size(), 13u);
  EXPECT_EQ(big32(&ihdr.data[0]), static_cast<std::uint32_t>(kW));
  EXPECT_EQ(big32(&ihdr.data[4]), static_cast<std::uint32_t>(kH));
  // IHDR is 13 bytes: four of width, four of height, then one each for depth, colour type,
  // compression, filter method and interlace.
  EXPECT_EQ(ihdr.data[8], c.bitDepth);
  EXPECT_EQ(ihdr.data[9], c.colorType);
  EXPECT_EQ(ihdr.data[10], 0);  // compression
  EXPECT_EQ(ihdr.data[11], 0);  // filter method
  EXPECT_EQ(ihdr.data[12], 0);  // interlace
  EXPECT_TRUE(chunks.back().data.empty());

  if (const auto* pal = std::get_if<Paletted>(&c.image)) {
    const Chunk& plte = chunks[1];
    ASSERT_EQ(plte.data.size(), pal->palette.size() * 3);
    for (std::size_t k = 0; k < pal->palette.size(); ++k) {
      EXPECT_EQ(plte.data[3 * k], pal->palette[k].r);
      EXPECT_EQ(plte.data[3 * k + 1], pal->palette[k].g);
      EXPECT_EQ(plte.data[3 * k + 2], pal->palette[k].b);
    }
    // tRNS may be shorter than the palette, and entries past its end count as opaque. The five
    // colours of kAlphaPalette need four alphas, because the fifth is opaque.
    if (c.trnsLength >= 0) {
      const Chunk& trns = chunks[2];
      ASSERT_EQ(trns.data.size(), static_cast<std::size_t>(c.trnsLength));
      for (std::size_t k = 0; k < trns.data.size(); ++k) EXPECT_EQ(trns.data[k], pal->palette[k].a);
    }
    // Paletted rows are never filtered.
    std::vector<std::uint8_t> raw = inflateIdat(chunks, static_cast<std::size_t>(kW + 1) * kH);
    // A row is one filter byte followed by kW one-byte indices, so the filter bytes lie 14 apart.
    for (int y = 0; y < kH; ++y)
      EXPECT_EQ(raw[static_cast<std::size_t>(y) * (kW + 1)], 0) << "row " << y;
  }
}

TEST_P(FormatTest, RoundTripThroughLibpng) {
  const FormatCase& c = GetParam();
  Encoded e = encodePng(c.image);
  ASSERT_FALSE(e.error);
  Rgba decoded = decodeWithLibpng(e.value);
  ASSERT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.warnings, std::vector<std::string>{});
  ASSERT_EQ(decoded.width, kW);
  ASSERT_EQ(decoded.height, kH);
  ASSERT_EQ(decoded.depth, c.bitDepth);
  Expected want = expectedSamples(c.image);
  ASSERT_EQ(decoded.samples.size(), want.samples.size());
  for (std::size_t k = 0; k < want.samples.size(); ++k) {
    ASSERT_NEAR(decoded.samples[k], want.samples[k], want.tolerance)
        << "pixel " << k / 4 << " channel " << k % 4;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPixelFormat, FormatTest, ::testing::ValuesIn(formatCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Size check -----------------------------------------------------------------------------

TEST(PngEncoderSize, RefusesEmptyAndNegativeSizesBeforeWriting) {
  // The cases take zero and negative sizes in either dimension across several pixel types. Their
  // pixel data is empty, so the size has to be refused before a sample is read.
  struct Case {
    Image image;
    const char* text;
  };
  const Case cases[] = {
      {Gray8{20, 0, {}}, "png: invalid format: invalid image size: 20x0"},
      {Gray8{0, 5, {}}, "png: invalid format: invalid image size: 0x5"},
      {RGBA16{0, 0, true, {}}, "png: invalid format: invalid image size: 0x0"},
      {YCbCr{-3, 4, Subsampling::k420, {}, {}, {}},
       "png: invalid format: invalid image size: -3x4"},
      {Paletted{7, -1, {}, {}}, "png: invalid format: invalid image size: 7x-1"},
  };
  for (const Case& c : cases) {
    Encoded e = encodePng(c.image);
    ASSERT_TRUE(e.error) << c.text;
    EXPECT_EQ(e.error->text, c.text);
    // Not even the signature may be left behind when the size is refused.
    EXPECT_TRUE(e.value.empty()) << c.text;
  }
}

// The smallest legal image: a single row with no left or upper neighbour. Grey 42 comes back as
// 42, 42, 42 with opaque alpha.
TEST(PngEncoderSize, OnePixelEncodes) {
  Encoded e = encodePng(Gray8{1, 1, {42}});
  ASSERT_FALSE(e.error);
  Rgba decoded = decodeWithLibpng(e.value);
  ASSERT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.samples, (std::vector<std::uint32_t>{42, 42, 42, 255}));
}

// Every 8-bit colour under every alpha, premultiplied, comes back as the rounded quotient
// (c * 255 + a / 2) / a, held to 255, with no colour under alpha 0: exactly, not within one.
TEST(PngEncoderSize, UnpremultipliesEveryColourAndAlphaExactly) {
  RGBA8 image{256, 256, true, std::vector<std::uint8_t>(256 * 256 * 4)};
  for (int a = 0; a < 256; ++a) {
    for (int c = 0; c < 256; ++c) {
      std::uint8_t* p = &image.pix[(static_cast<std::size_t>(a) * 256 + c) * 4];
      p[0] = static_cast<std::uint8_t>(c);
      p[1] = static_cast<std::uint8_t>(c * a / 255);
      p[2] = static_cast<std::uint8_t>(255 - c);
      p[3] = static_cast<std::uint8_t>(a);
    }
  }
  Encoded e = encodePng(image);
  ASSERT_FALSE(e.error);
  Rgba decoded = decodeWithLibpng(e.value);
  ASSERT_EQ(decoded.error, "");
  ASSERT_EQ(decoded.samples.size(), image.pix.size());
  for (std::size_t k = 0; k < image.pix.size(); ++k) {
    std::uint32_t a = image.pix[k | 3], c = image.pix[k];
    std::uint32_t want = k % 4 == 3 ? a : a == 0 ? 0 : std::min(255u, (c * 255 + a / 2) / a);
    ASSERT_EQ(decoded.samples[k], want) << "sample " << k;
  }
}

// ---- Filter choice --------------------------------------------------------------------------

int paethPredictor(int a, int b, int c) {
  // a is the left, b the upper and c the upper-left byte. With 10, 20 and 12, p is 18 and the
  // distances are 8, 2 and 6, so b is chosen. Ints keep p from wrapping.
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  // The order of the tests settles ties: left first, then upper, then upper-left, as the PNG
  // standard requires.
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Filter types of the rows of an encoded image.
std::vector<int> filterTypes(const Encoded& e, std::size_t rowBytes, int rows) {
  // rowBytes leaves out the filter byte, which is why one is added per row here and in the index
  // below.
  std::vector<std::uint8_t> raw = inflateIdat(readChunks(e.value), (rowBytes + 1) * rows);
  std::vector<int> types;
  for (int y = 0; y < rows; ++y) types.push_back(raw[y * (rowBytes + 1)]);
  return types;
}

TEST(PngEncoderFilter, EachRowGetsTheFilterWithTheSmallestSum) {
  constexpr int w = 32;
  std::vector<std::vector<std::uint8_t>> rows;
  std::vector<int> want;
  // Records a row with the filter type it must get, or -1 for no expectation. The order of the
  // calls matters: each expectation assumes the row added just before it as the upper neighbour.
  auto add = [&](std::vector<std::uint8_t> row, int type) {
    rows.push_back(std::move(row));
    want.push_back(type);
  };
  // Constant row under zeros: Sub and Paeth leave only the first byte; the tie goes to Sub.
  add(std::vector<std::uint8_t>(w, 100), 1);
  // The same row again: Up and Paeth give all zeros; the tie goes to Up.
  add(std::vector<std::uint8_t>(w, 100), 2);
  // 200 is -56 as a signed byte: Sub's first byte (56) beats Paeth's (100) and Up's 100 each.
  add(std::vector<std::uint8_t>(w, 200), 1);
  // Each byte the floor of the mean of its left and upper neighbours: Average gives zeros.
  std::vector<std::uint8_t> avg(w);
  // Starts at (0 + 200) / 2 = 100 and goes on with 150, 175 and 187, approaching the 200 above.
  for (int x = 0; x < w; ++x) avg[x] = static_cast<std::uint8_t>(((x ? avg[x - 1] : 0) + 200) / 2);
  add(avg, 3);
  // A random row, then one made of its own Paeth predictions after a first byte off by 77, so
  // that the predictor picks the left and the upper-left neighbours as well: only Paeth leaves
  // nothing but that byte.
  std::vector<std::uint8_t> noise = randomBytes(w, 11);
  // No type is expected for the noise itself; it is here as the upper neighbour of the next row.
  add(noise, -1);
  std::vector<std::uint8_t> pth(w);
  pth[0] = static_cast<std::uint8_t>(noise[0] + 77);
  for (int x = 1; x < w; ++x)
    pth[x] = static_cast<std::uint8_t>(paethPredictor(pth[x - 1], noise[x], noise[x - 1]));
  add(pth, 4);
  // Zeros: None and Sub both sum to 0; the tie goes to None.
  add(std::vector<std::uint8_t>(w, 0), 0);

  // Grey at 8 bits stores one byte per pixel, so the rows above are the very bytes that get
  // filtered.
  Gray8 image{w, static_cast<int>(rows.size()), {}};
  for (const auto& r : rows) image.pix.insert(image.pix.end(), r.begin(), r.end());
  std::vector<int> got = filterTypes(encodePng(image), w, image.height);
  for (std::size_t y = 0; y < want.size(); ++y) {
    if (want[y] >= 0) {
      EXPECT_EQ(got[y], want[y]) << "row " << y;
    }
  }
}

TEST(PngEncoderFilter, SubLooksBackOneWholePixel) {
  // Rows of one repeated pixel: Sub leaves only the first pixel whatever the pixel size.
  Image rgb8 = RGBA8{40, 2, false, {}};
  std::get<RGBA8>(rgb8).pix.resize(40 * 2 * 4);
  for (std::size_t k = 0; k < 40 * 2; ++k)
    std::memcpy(&std::get<RGBA8>(rgb8).pix[4 * k], "\x50\x21\xa3\xff", 4);
  Image rgb16 = RGBA16{40, 2, true, {}};
  for (std::size_t k = 0; k < 40 * 2; ++k)
    std::get<RGBA16>(rgb16).pix.insert(std::get<RGBA16>(rgb16).pix.end(),
                                       {0x1234, 0xfe01, 0x0077, 0xffff});
  // Opaque pixels are stored without alpha, hence 3 and 6 bytes per pixel. In the first row Paeth
  // ties with Sub and the lower number wins; the second row repeats the first, so Up leaves only
  // zeros.
  EXPECT_EQ(filterTypes(encodePng(rgb8), 40 * 3, 2), (std::vector<int>{1, 2}));
  EXPECT_EQ(filterTypes(encodePng(rgb16), 40 * 6, 2), (std::vector<int>{1, 2}));
}

// The rule written out plainly, to check the vectorised filter against.
void referenceFilter(const std::vector<std::uint8_t>& cur, const std::vector<std::uint8_t>& prev,
                     int bpp, std::vector<std::uint8_t>& out) {
  // Tries the five filters in order and keeps the one with the smallest sum. The output is the
  // type byte followed by the n filtered bytes, the layout of a row in the file.
  std::size_t n = cur.size();
  std::vector<std::uint8_t> cand[5];
  long best = -1;
  for (int t = 0; t < 5; ++t) {
    cand[t].resize(n);
    long sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // The first bpp bytes have no left neighbour and use 0. Comparing before subtracting keeps
      // the unsigned index from wrapping.
      int a = i >= static_cast<std::size_t>(bpp) ? cur[i - bpp] : 0;
      int b = prev[i];
      int c = i >= static_cast<std::size_t>(bpp) ? prev[i - bpp] : 0;
      int pred = t == 0   ? 0
                 : t == 1 ? a
                 : t == 2 ? b
                 : t == 3 ? (a + b) / 2
                          : paethPredictor(a, b, c);
      // The difference wraps modulo 256: 10 minus a prediction of 20 is stored as 246.
      cand[t][i] = static_cast<std::uint8_t>(cur[i] - pred);
      // Reads the byte as signed before taking its size, so that 246 counts as 10 and not as 246.
      sum += std::abs(static_cast<int>(static_cast<std::int8_t>(cand[t][i])));
    }
    // A negative best means that nothing has been chosen yet. The strict comparison leaves ties
    // with the lower filter number.
    if (best < 0 || sum < best) {
      best = sum;
      out.assign(1, static_cast<std::uint8_t>(t));
      out.insert(out.end(), cand[t].begin(), cand[t].end());
    }
  }
}

// Each kernel set this build has, by name.
std::vector<std::pair<const char*, const png::FilterKernels*>> filterKernelSets() {
  std::vector<std::pair<const char*, const png::FilterKernels*>> sets = {
      {"scalar", &png::kScalarFilterKernels}};
#if IMG_VECTOR_TYPES
  sets.push_back({"vector types", &png::kVectorTypeFilterKernels});
#endif
#if IMG_SSE2
  sets.push_back({"sse2", &png::kSse2FilterKernels});
#endif
  return sets;
}

TEST(PngFilter, EncoderUsesTheVectorSetWhereTheBuildHasOne) {
  EXPECT_EQ(&png::filterKernels(), filterKernelSets().back().second);
}

TEST(PngFilter, MatchesThePlainRuleForEveryLengthAndPixelSize) {
  for (auto [name, kernels] : filterKernelSets()) {
    std::mt19937 rng(12);
    const std::size_t lengths[] = {1, 2, 7, 8, 9, 15, 16, 17, 31, 100, 2039, 2041, 5000};
    for (int bpp : {1, 2, 3, 4, 6, 8}) {
      for (std::size_t n : lengths) {
        for (int kind = 0; kind < 3; ++kind) {
          std::vector<std::uint8_t> cur(n), prev(n);
          for (std::size_t i = 0; i < n; ++i) {
            if (kind == 0) {  // noise
              cur[i] = static_cast<std::uint8_t>(rng());
              prev[i] = static_cast<std::uint8_t>(rng());
            } else if (kind == 1) {  // few values, so that sums tie
              static const std::uint8_t kFew[] = {0, 1, 255, 128};
              cur[i] = kFew[rng() % 4];
              prev[i] = kFew[rng() % 4];
            } else {  // smooth, like photographs
              cur[i] = static_cast<std::uint8_t>(i / 3 + rng() % 3);
              prev[i] = static_cast<std::uint8_t>(i / 3 + rng() % 3);
            }
          }
          std::vector<std::uint8_t> curBuf(png::kRowLead + n, 0), prevBuf(png::kRowLead + n, 0);
          std::copy(cur.begin(), cur.end(), curBuf.begin() + png::kRowLead);
          std::copy(prev.begin(), prev.end(), prevBuf.begin() + png::kRowLead);
          std::vector<std::uint8_t> got(n + 1), scratch(4 * n), want;
          kernels->best(curBuf.data() + png::kRowLead, prevBuf.data() + png::kRowLead, n, bpp,
                        got.data(), scratch.data());
          referenceFilter(cur, prev, bpp, want);
          ASSERT_EQ(got, want) << name << " bpp " << bpp << " n " << n << " kind " << kind;
        }
      }
    }
  }
}

// ---- The zlib stream ------------------------------------------------------------------------

std::vector<std::uint8_t> inflateAll(const std::vector<std::uint8_t>& z, std::size_t size) {
  // One spare byte lets a stream that is one byte too long show up as a wrong size, and gives size
  // 0 a real buffer.
  std::vector<std::uint8_t> out(size + 1);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  std::size_t got = 0;
  libdeflate_result rc =
      libdeflate_zlib_decompress(d, z.data(), z.size(), out.data(), out.size(), &got);
  libdeflate_free_decompressor(d);
  EXPECT_EQ(rc, LIBDEFLATE_SUCCESS);
  out.resize(got);
  return out;
}

// Half repetitive, half noise, so that pieces both find matches across their borders and not.
std::vector<std::uint8_t> mixedData(std::size_t n) {
  std::vector<std::uint8_t> v = randomBytes(n, 21);
  for (std::size_t i = 0; i < n; ++i)
    if ((i / 5000) % 2 == 0) v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}

TEST(PngDeflate, PieceStreamsInflateToTheInput) {
  ComputePool pool(3);
  // Empty, inside one piece, exactly one piece, one byte past it, many pieces.
  const std::size_t sizes[] = {0, 1, 5, 40000, 65536, 65537, 1000003};
  for (std::size_t size : sizes) {
    std::vector<std::uint8_t> data = mixedData(size);
    for (ComputePool* p : {static_cast<ComputePool*>(nullptr), &pool}) {
      auto z = png::zlibBuffer(data.data(), data.size(), p);
      ASSERT_TRUE(z);
      ASSERT_GE(z->size(), 6u);
      // Header: deflate, 32 KiB window, default level, valid check bits, no dictionary.
      EXPECT_EQ((*z)[0], 0x78);
      EXPECT_EQ((*z)[1], 0x9c);
      EXPECT_EQ(inflateAll(*z, size), data) << "size " << size;
    }
  }
}

// Every piece but the last ends on an empty stored block at a byte boundary, and no piece
// reaches back into the one before: each inflates alone once its own end is made final.
TEST(PngDeflate, PiecesEndOnByteAlignedEmptyStoredBlocks) {
  std::vector<std::uint8_t> data = mixedData(300000);
  auto z = png::zlibBuffer(data.data(), data.size(), nullptr);
  ASSERT_TRUE(z);
  const std::size_t piece = png::rowsPerPiece(1);
  const std::uint8_t kSync[4] = {0x00, 0x00, 0xff, 0xff};
  std::size_t syncs = 0;
  std::size_t start = 2;
  std::size_t inflated = 0;
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  for (std::size_t at = 2; at + 4 <= z->size() - 4; ++at) {
    if (std::memcmp(z->data() + at, kSync, 4) != 0) continue;
    // A piece's bytes with a final empty stored block in place of everything after it.
    std::vector<std::uint8_t> alone(z->begin() + start, z->begin() + at + 4);
    const std::uint8_t kFinal[5] = {0x01, 0x00, 0x00, 0xff, 0xff};
    alone.insert(alone.end(), kFinal, kFinal + 5);
    std::vector<std::uint8_t> out(piece);
    std::size_t got = 0;
    if (libdeflate_deflate_decompress(d, alone.data(), alone.size(), out.data(), out.size(),
                                      &got) != LIBDEFLATE_SUCCESS ||
        got != piece)
      continue;  // the four bytes occurred inside a piece's codes
    ASSERT_TRUE(std::equal(out.begin(), out.end(), data.begin() + inflated)) << "piece " << syncs;
    inflated += piece;
    start = at + 4;
    ++syncs;
  }
  libdeflate_free_decompressor(d);
  EXPECT_EQ(syncs, (data.size() + piece - 1) / piece - 1);
}

// The parts a writer frames into chunks are the joined stream in order, a header, one part per
// piece and the Adler-32, each with the CRC-32 of its own bytes.
TEST(PngDeflate, PartsAreTheStreamWithTheirCrcs) {
  ComputePool pool(4);
  const std::size_t sizes[] = {0, 65536, 65537, 300000};
  for (std::size_t size : sizes) {
    std::vector<std::uint8_t> data = mixedData(size);
    png::RowFiller fill = [&data](std::size_t b0, std::size_t b1, std::uint8_t* out) {
      std::memcpy(out, data.data() + b0, b1 - b0);
    };
    auto parts = png::zlibRowParts(1, size, fill, &pool);
    auto joined = png::zlibRows(1, size, fill, nullptr);
    ASSERT_TRUE(parts && joined) << size;
    const std::size_t pieces = std::max<std::size_t>(1, (size + 65535) / 65536);
    ASSERT_EQ(parts->parts.size(), pieces + 2) << size;
    EXPECT_EQ(parts->parts.front().size, 2u);
    EXPECT_EQ(parts->parts.back().size, 4u);
    EXPECT_EQ(parts->size(), joined->size());
    EXPECT_EQ(parts->joined(), *joined) << size;
    for (const png::ZlibParts::Part& p : parts->parts)
      EXPECT_EQ(p.crc, libdeflate_crc32(0, p.data, p.size)) << size;
  }
}

TEST(PngDeflate, PiecesHoldWholeRowsOfAboutTheSameBytes) {
  const std::size_t strides[] = {1, 3, 2401, 65536, 100000};
  for (std::size_t stride : strides) {
    std::size_t rows = png::rowsPerPiece(stride);
    EXPECT_GE(rows, 1u);
    EXPECT_LE(rows * stride, std::max<std::size_t>(96 * 1024, stride)) << stride;
    EXPECT_GE(rows * stride, std::min<std::size_t>(32 * 1024, stride)) << stride;
  }
}

// The stored bytes do not depend on how many threads made them.
TEST(PngDeflate, SameBytesOnEveryThreadCount) {
  std::vector<std::uint8_t> data = mixedData(1500000);
  auto serial = png::zlibBuffer(data.data(), data.size(), nullptr);
  ASSERT_TRUE(serial);
  EXPECT_EQ(inflateAll(*serial, data.size()), data);
  for (unsigned threads : {1u, 2u, 7u, 15u}) {
    ComputePool pool(threads);
    auto z = png::zlibBuffer(data.data(), data.size(), &pool);
    ASSERT_TRUE(z);
    EXPECT_EQ(*z, *serial) << threads << " threads";
  }
}

TEST(PngEncoderLarge, BigImageRoundTripsExactly) {
  // Smooth colour with noise and varying alpha: rows pick different filters and the data
  // spread over many pieces and IDAT chunks.
  constexpr int w = 1200, h = 900;
  RGBA16 image{w, h, false, std::vector<std::uint16_t>(static_cast<std::size_t>(w) * h * 4)};
  std::mt19937 rng(31);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint16_t* p = &image.pix[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<std::uint16_t>(x * 50 + rng() % 64);
      p[1] = static_cast<std::uint16_t>(y * 70 + rng() % 256);
      p[2] = static_cast<std::uint16_t>((x + y) % 2 ? rng() : 0x8000);
      p[3] = static_cast<std::uint16_t>(y < h / 2 ? 65535 : (x * y) & 0xffff);
    }
  }
  Encoded e = encodePng(image);
  ASSERT_FALSE(e.error);
  std::vector<Chunk> chunks = readChunks(e.value);
  EXPECT_GT(
      std::count_if(chunks.begin(), chunks.end(), [](const Chunk& c) { return c.type == "IDAT"; }),
      1);
  // Many deflate pieces, and still no chunk but these.
  EXPECT_EQ(chunkSequence(chunks), "IHDR IDAT+ IEND");
  Rgba decoded = decodeWithLibpng(e.value);
  ASSERT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.warnings, std::vector<std::string>{});
  ASSERT_EQ(decoded.depth, 16);
  ASSERT_EQ(decoded.samples.size(), image.pix.size());
  for (std::size_t k = 0; k < image.pix.size(); ++k)
    ASSERT_EQ(decoded.samples[k], image.pix[k]) << "sample " << k;
}

// An 800 x 600 photo-like image (smooth colour, noise, a hard edge) as the upload stores it:
// the same file whatever the number of threads, read by libpng without a warning.
TEST(PngEncoderThreads, SameFileOnEveryThreadCount) {
  constexpr int w = 800, h = 600;
  RGBA8 image{w, h, false, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  std::mt19937 rng(41);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &image.pix[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x / 4 + rng() % 8);
      p[1] = static_cast<std::uint8_t>(x < 300 ? y / 3 : 255 - y / 3);
      p[2] = static_cast<std::uint8_t>((x * y) >> 9);
      p[3] = 255;
    }
  }
  Encoded serial = encodePng(image, nullptr);
  ASSERT_FALSE(serial.error);
  Rgba decoded = decodeWithLibpng(serial.value);
  ASSERT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.warnings, std::vector<std::string>{});
  ASSERT_EQ(decoded.samples.size(), image.pix.size());
  for (std::size_t k = 0; k < image.pix.size(); ++k)
    ASSERT_EQ(decoded.samples[k], image.pix[k]) << "sample " << k;
  for (unsigned threads : {1u, 2u, 7u, 15u}) {
    ComputePool pool(threads);
    Encoded e = encodePng(image, &pool);
    ASSERT_FALSE(e.error);
    EXPECT_EQ(e.value, serial.value) << threads << " threads";
  }
}

// The photo as a JPEG upload stores it, 4:2:0 YCbCr written as 16-bit RGB: the same file
// whatever the number of threads, read by libpng without a warning as the image model's colour.
TEST(PngEncoderThreads, YCbCrStoresTheSameFileOnEveryThreadCount) {
  constexpr int w = 801, h = 601;  // odd sides: partial chroma blocks at the right and bottom
  YCbCr image{w, h, Subsampling::k420, {}, {}, {}};
  std::mt19937 rng(43);
  image.y.resize(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      image.y[static_cast<std::size_t>(y) * w + x] =
          static_cast<std::uint8_t>((x + y) / 6 + rng() % 5);
  const std::size_t chroma = static_cast<std::size_t>(image.chromaWidth()) * image.chromaHeight();
  image.cb.resize(chroma);
  image.cr.resize(chroma);
  for (std::size_t k = 0; k < chroma; ++k) {
    image.cb[k] = static_cast<std::uint8_t>(100 + k % 57);
    image.cr[k] = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : 140);
  }
  Encoded serial = encodePng(image, nullptr);
  ASSERT_FALSE(serial.error);
  Rgba decoded = decodeWithLibpng(serial.value);
  ASSERT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.warnings, std::vector<std::string>{});
  ASSERT_EQ(decoded.depth, 16);
  ASSERT_EQ(decoded.samples.size(), static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::size_t c = static_cast<std::size_t>(y / 2) * image.chromaWidth() + x / 2;
      Pixel16 want =
          ycbcrToPixel16(image.y[static_cast<std::size_t>(y) * w + x], image.cb[c], image.cr[c]);
      const std::uint32_t* got = &decoded.samples[(static_cast<std::size_t>(y) * w + x) * 4];
      ASSERT_EQ(got[0], want.r) << x << "," << y;
      ASSERT_EQ(got[1], want.g) << x << "," << y;
      ASSERT_EQ(got[2], want.b) << x << "," << y;
    }
  }
  for (unsigned threads : {1u, 2u, 7u, 15u}) {
    ComputePool pool(threads);
    Encoded e = encodePng(image, &pool);
    ASSERT_FALSE(e.error);
    EXPECT_EQ(e.value, serial.value) << threads << " threads";
  }
}

}  // namespace
}  // namespace img
