// The JPEG encoder on a pool: byte for byte the serial libjpeg stream, whatever the threads,
// bands, steps, formats and sizes; a finished stream freed after its image.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/compute_pool.hpp"
#include "busy_pool.hpp"
#include "image/jpeg/jpeg_encoder.hpp"
#include "pool_of.hpp"

namespace img {
namespace {

using Bytes = std::vector<std::uint8_t>;

// What one run of the stream left behind. largestPiece is the biggest single sink call, which the
// step test holds against kJpegPieceBytes.
struct Encoded {
  Bytes bytes;
  std::size_t largestPiece = 0;
  MaybeError error;
};

// `rows` 0: one step for the whole image.
Encoded encode(const Image& image, JpegWorkers workers, int rows = 0) {
  Encoded e;
  // The sink writes into e by reference, so e is declared before the stream and outlives it.
  JpegStream stream(
      image,
      [&](const std::uint8_t* data, std::size_t size) {
        e.largestPiece = std::max(e.largestPiece, size);
        e.bytes.insert(e.bytes.end(), data, data + size);
      },
      workers);
  // step returns true once the stream has finished or failed, and the error is read after that. 1
  // << 20 rows is more than the tallest side used here, 65535, so the default asks for the whole
  // image at once.
  while (!stream.step(rows > 0 ? rows : 1 << 20)) {
  }
  e.error = stream.error();
  return e;
}

// ---- Pictures: each stresses the coder differently ----

// Samples of channel c at (x, y), 0..255.
using Picture = std::function<int(int x, int y, int c)>;

// Shifts with xor and multiplications by odd constants can each be undone in 32 bits, so different
// inputs never share a result. There is no random state: a picture is the same on every run.
std::uint32_t hash(std::uint32_t v) {
  v ^= v >> 16;
  v *= 0x7feb352du;
  v ^= v >> 15;
  v *= 0x846ca68bu;
  return v ^ (v >> 16);
}

// The factor 70001 exceeds the widest side, 65535, so x does not run into the keys of the next
// row, and the factor 4 leaves room for the channel. The top 8 bits of the hash become the sample.
const Picture kNoise = [](int x, int y, int c) {
  return static_cast<int>(
      hash((static_cast<std::uint32_t>(y) * 70001u + static_cast<std::uint32_t>(x)) * 4u +
           static_cast<std::uint32_t>(c)) >>
      24);
};
// Long runs of zero coefficients and blocks of nothing but EOB.
const Picture kFlat = [](int, int, int c) { return 90 + 40 * c; };
// Black and white MCU rows: DC jumps of the largest categories at every band seam.
const Picture kStripes = [](int, int y, int c) { return ((y / 16 + c) % 2) ? 255 : 0; };
// Sharp edges inside blocks: AC values of every category and long codes.
const Picture kChecks = [](int x, int y, int c) { return (((x / 3) ^ (y / 5) ^ c) & 1) * 255; };
// The mask makes the ramps wrap from 255 to 0, so smooth slopes are broken by hard edges. Channel
// 1 rises by 2 per pixel, channel 2 by 3.
const Picture kRamps = [](int x, int y, int c) { return (x * (c + 1) + y * 3) & 255; };

// The cast does not clamp, so a Picture has to stay within 0..255 by itself.
std::uint8_t at(const Picture& p, int x, int y, int c) {
  return static_cast<std::uint8_t>(p(x, y, c));
}

Image makeGray8(int w, int h, const Picture& p) {
  Gray8 g{w, h, {}};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) g.pix.push_back(at(p, x, y, 0));
  return g;
}

Image makeGray16(int w, int h, const Picture& p) {
  Gray16 g{w, h, {}};
  // Multiplying by 257 spreads 0..255 over 0..65535 (200 becomes 51400). Adding x % 200 makes the
  // low byte vary along the row, so the samples are not just 8-bit values in disguise.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      g.pix.push_back(static_cast<std::uint16_t>(at(p, x, y, 0) * 257 + x % 200));
  return g;
}

Image makeRgba8(int w, int h, const Picture& p, bool premultiplied) {
  RGBA8 r{w, h, premultiplied, {}};
  // Alpha is channel 2 read 7 pixels further right, with the low four bits set, so it is at least
  // 15. Colour is not scaled by alpha even when the flag says premultiplied; that is enough here,
  // since two encodings of the same image are compared and not their look.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c)
        r.pix.push_back(c == 3 ? at(p, x + 7, y, 2) | 0x0F : at(p, x, y, c));
  return r;
}

Image makeRgba16(int w, int h, const Picture& p, bool premultiplied) {
  RGBA16 r{w, h, premultiplied, {}};
  // Alpha falls by one per column from 65535, so pixels are almost opaque but, past column 0, not
  // quite.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c)
        r.pix.push_back(static_cast<std::uint16_t>(c == 3 ? 65535 - x : at(p, x, y, c) * 257));
  return r;
}

Image makeYCbCr(int w, int h, const Picture& p, Subsampling ratio) {
  YCbCr i;
  // Size and ratio must be set before the chroma loops below, which take their bounds from
  // chromaWidth() and chromaHeight().
  i.width = w;
  i.height = h;
  i.ratio = ratio;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) i.y.push_back(at(p, x, y, 0));
  for (int y = 0; y < i.chromaHeight(); ++y) {
    for (int x = 0; x < i.chromaWidth(); ++x) {
      i.cb.push_back(at(p, x, y, 1));
      i.cr.push_back(at(p, x, y, 2));
    }
  }
  return i;
}

Image makeCmyk(int w, int h, const Picture& p) {
  CMYK k{w, h, {}};
  // The fourth ink repeats channel 0, because 3 % 3 is 0; pictures are thus asked for channels
  // 0..2 only.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) k.pix.push_back(at(p, x, y, c % 3));
  return k;
}

Image makePaletted(int w, int h, const Picture& p) {
  Paletted i{w, h, {}, {}};
  // The palette has 256 entries so that any 8-bit sample is a valid index. k * 7 wraps in the cast
  // (k = 100 gives 700, stored as 188), and alpha is at least 128.
  for (int k = 0; k < 256; ++k)
    i.palette.push_back({static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(255 - k),
                         static_cast<std::uint8_t>(k * 7), static_cast<std::uint8_t>(k | 0x80)});
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) i.pix.push_back(at(p, x, y, 0));
  return i;
}

struct Format {
  const char* name;
  std::function<Image(int w, int h, const Picture& p)> make;
};

// The order matters: EveryPictureGivesTheSerialBytes picks entries 0, 2 and 6 by index, which are
// Gray8, Rgba8Premultiplied and YCbCr420. Add new formats at the end.
const std::vector<Format> kFormats = {
    {"Gray8", makeGray8},
    {"Gray16", makeGray16},
    {"Rgba8Premultiplied", [](int w, int h, const Picture& p) { return makeRgba8(w, h, p, true); }},
    {"Rgba8Straight", [](int w, int h, const Picture& p) { return makeRgba8(w, h, p, false); }},
    {"Rgba16Straight", [](int w, int h, const Picture& p) { return makeRgba16(w, h, p, false); }},
    {"Rgba16Premultiplied",
     [](int w, int h, const Picture& p) { return makeRgba16(w, h, p, true); }},
    {"YCbCr420",
     [](int w, int h, const Picture& p) { return makeYCbCr(w, h, p, Subsampling::k420); }},
    {"YCbCr422",
     [](int w, int h, const Picture& p) { return makeYCbCr(w, h, p, Subsampling::k422); }},
    {"YCbCr444",
     [](int w, int h, const Picture& p) { return makeYCbCr(w, h, p, Subsampling::k444); }},
    {"YCbCr440",
     [](int w, int h, const Picture& p) { return makeYCbCr(w, h, p, Subsampling::k440); }},
    {"YCbCr411",
     [](int w, int h, const Picture& p) { return makeYCbCr(w, h, p, Subsampling::k411); }},
    {"YCbCr410",
     [](int w, int h, const Picture& p) { return makeYCbCr(w, h, p, Subsampling::k410); }},
    {"Cmyk", makeCmyk},
    {"Paletted", makePaletted},
};

struct Size {
  int w, h;
};

// Odd sizes: partial MCUs at both edges, one MCU, one MCU row, one MCU column.
const std::vector<Size> kSizes = {{83, 61}, {1, 1}, {17, 33}, {300, 16}, {8, 200}, {129, 97}};

// ---- Identity ----

TEST(JpegBands, EveryFormatAndSizeGivesTheSerialBytes) {
  for (const Format& f : kFormats) {
    for (Size s : kSizes) {
      Image image = f.make(s.w, s.h, kNoise);
      // Empty workers give the serial stream that the pooled runs must match. It is checked for an
      // error first, since two failed runs would also compare equal.
      Encoded serial = encode(image, {});
      ASSERT_FALSE(serial.error) << f.name;
      for (unsigned threads : {1u, 2u, 7u, 15u}) {
        // Bands of one to three rows put seams into even the small images, so joining the bands is
        // tested as well as coding them.
        for (int bandRows : {1, 2, 3}) {
          Encoded parallel = encode(image, {&poolOf(threads), bandRows});
          ASSERT_FALSE(parallel.error) << f.name;
          ASSERT_EQ(parallel.bytes, serial.bytes)
              << f.name << " " << s.w << "x" << s.h << " threads " << threads << " bands of "
              << bandRows;
        }
      }
    }
  }
}

TEST(JpegBands, EveryPictureGivesTheSerialBytes) {
  const std::vector<std::pair<const char*, Picture>> pictures = {{"noise", kNoise},
                                                                 {"flat", kFlat},
                                                                 {"stripes", kStripes},
                                                                 {"checks", kChecks},
                                                                 {"ramps", kRamps}};
  for (const auto& [name, picture] : pictures) {
    // One grey, one RGBA and one subsampled YCbCr format stand for the rest, which keeps the
    // product of pictures, threads and bands small.
    for (const Format& f : {kFormats[0], kFormats[2], kFormats[6]}) {
      // Neither side is a multiple of 16 (211 = 13 * 16 + 3, 150 = 9 * 16 + 6), so blocks at the
      // right and bottom edges are partly filled.
      Image image = f.make(211, 150, picture);
      Encoded serial = encode(image, {});
      ASSERT_FALSE(serial.error);
      for (unsigned threads : {1u, 2u, 7u, 15u}) {
        for (int bandRows : {0, 1, 4}) {
          Encoded parallel = encode(image, {&poolOf(threads), bandRows});
          ASSERT_EQ(parallel.bytes, serial.bytes)
              << name << " " << f.name << " threads " << threads << " bands of " << bandRows;
        }
      }
    }
  }
}

TEST(JpegBands, StepsOfAnySizeGiveTheSameBytes) {
  Image image = makeYCbCr(640, 480, kNoise, Subsampling::k420);
  Encoded serial = encode(image, {});
  // A 4:2:0 MCU row is 16 pixel rows high: 15 and 17 fall just beside it, 16 on it, and 479 leaves
  // one last row of the 480.
  for (int rows : {1, 15, 16, 17, 100, 479}) {
    for (int bandRows : {0, 1, 5}) {
      Encoded stepped = encode(image, {&poolOf(7), bandRows}, rows);
      ASSERT_FALSE(stepped.error);
      EXPECT_EQ(stepped.bytes, serial.bytes) << "steps of " << rows << " bands of " << bandRows;
      EXPECT_LE(stepped.largestPiece, kJpegPieceBytes);
    }
  }
}

TEST(JpegBands, LargeImagesGoToThePoolOnTheirOwn) {
  // The bands choose their size; at this size the pool is used, and the bytes do not change.
  Image image = makeRgba8(1000, 700, kRamps, true);
  Encoded serial = encode(image, {});
  for (unsigned threads : {2u, 15u}) {
    Encoded parallel = encode(image, {&poolOf(threads), 0});
    EXPECT_EQ(parallel.bytes, serial.bytes) << threads;
  }
}

TEST(JpegBands, ABusyPoolGivesTheSerialBytes) {
  // With no worker free every window is one band on the calling thread; a step of a few rows
  // while the pool is busy and the next while it is free still join into the serial stream.
  Image image = makeRgba8(1000, 700, kChecks, true);
  Encoded serial = encode(image, {});
  ComputePool& pool = poolOf(4);
  for (int rows : {0, 48}) {
    Encoded busy;
    {
      BusyPool hold(pool);
      busy = encode(image, {&pool, 0}, rows);
    }
    EXPECT_EQ(busy.bytes, serial.bytes) << "steps of " << rows;
  }
  Encoded mixed;
  JpegStream stream(image,
                    [&](const std::uint8_t* data, std::size_t size) {
                      mixed.bytes.insert(mixed.bytes.end(), data, data + size);
                    },
                    {&pool, 0});
  for (bool busy = true, done = false; !done; busy = !busy) {
    if (busy) {
      BusyPool hold(pool);
      done = stream.step(64);
    } else {
      settleIdle(pool);
      done = stream.step(64);
    }
  }
  EXPECT_FALSE(stream.error());
  EXPECT_EQ(mixed.bytes, serial.bytes);
}

TEST(JpegBands, FoldedLayoutsGiveTheSerialBytes) {
  // Sides past libjpeg's limit are coded as another MCU grid; bands cut that grid.
  const std::vector<Image> images = {makeGray8(65535, 9, kNoise), makeGray8(5, 65535, kRamps),
                                     makeRgba8(65535, 17, kChecks, true),
                                     makeYCbCr(3, 65535, kNoise, Subsampling::k420)};
  for (const Image& image : images) {
    Encoded serial = encode(image, {});
    ASSERT_FALSE(serial.error) << serial.error->text;
    for (int bandRows : {0, 1, 3}) {
      // Steps of 4096 rows also cut the tall images into about 16 steps, while the serial
      // reference takes them in one.
      Encoded parallel = encode(image, {&poolOf(7), bandRows}, 4096);
      EXPECT_EQ(parallel.bytes, serial.bytes) << width(image) << "x" << height(image);
    }
  }
}

// ---- Failures ----

TEST(JpegBands, RefusalsWriteNothing) {
  // In turn: a width one above what the 16-bit field of the frame header holds, 10 bytes where 5 x
  // 5 x 4 = 100 are needed, and a width of zero.
  for (const Image& image : {Image{Gray8{65536, 1, Bytes(65536, 9)}},
                             Image{RGBA8{5, 5, true, Bytes(10, 0)}}, Image{Gray8{0, 3, {}}}}) {
    Encoded e = encode(image, {&poolOf(2), 1});
    EXPECT_TRUE(e.error);
    // The refusal has to come before the first sink call; not even the SOI marker may have been
    // written.
    EXPECT_TRUE(e.bytes.empty());
  }
}

TEST(JpegBands, AThrowingSinkFailsTheStream) {
  Image image = makeRgba8(300, 300, kNoise, true);
  JpegStream stream(image, [](const std::uint8_t*, std::size_t) { throw std::runtime_error("x"); },
                    {&poolOf(7), 2});
  // The exception must not leave step, and step must return true after the failure, or this loop
  // would not end.
  while (!stream.step(64)) {
  }
  ASSERT_TRUE(stream.error());
  // The error carries the encoder's own text, not the "x" of the exception.
  EXPECT_EQ(stream.error()->text, "jpeg: output failed");
}

// A finished stream may be destroyed on another thread after its image and what its sink wrote
// to are gone (a display frees it on the pool once it has answered). Under the sanitizers a
// destructor that touched either would be caught.
TEST(JpegBands, AFinishedStreamOutlivesItsImageAndSink) {
  for (int threads : {1, 7}) {
    // Image and output live on the heap so that they can be freed while the stream still exists.
    auto image = std::make_unique<Image>(makeRgba8(300, 300, kNoise, true));
    auto bytes = std::make_unique<std::vector<std::uint8_t>>();
    auto stream = std::make_shared<JpegStream>(
        *image,
        [to = bytes.get()](const std::uint8_t* data, std::size_t size) {
          to->insert(to->end(), data, data + size);
        },
        JpegWorkers{&poolOf(threads), 2});
    while (!stream->step(64)) {
    }
    ASSERT_FALSE(stream->error()) << threads;
    // This serial run needs the image, so it comes before the resets.
    EXPECT_EQ(*bytes, encode(*image, {}).bytes) << threads;
    image.reset();
    bytes.reset();
    std::promise<void> destroyed;
    // The task takes over the last reference, so its reset runs the destructor on a pool thread.
    poolOf(threads).submit([stream = std::move(stream), &destroyed]() mutable {
      stream.reset();
      destroyed.set_value();
    });
    // The task refers to the local promise, so the test waits here before that promise goes out of
    // scope.
    destroyed.get_future().wait();
  }
}

}  // namespace
}  // namespace img
