// Banded JPEG decoding against the serial decode of the same files: the same planes (or the
// same error) whatever the number of threads, the restart layout or the kind of stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include "base/compute_pool.hpp"
#include "busy_pool.hpp"
#include "image/jpeg/jpeg_decoder.hpp"
#include "pool_of.hpp"

namespace img {
namespace {

using Bytes = std::vector<std::uint8_t>;

// What the generated image looks like, from easy to pathological for the entropy coder.
enum class Content {
  kPhoto,    // gradients, edges and noise
  kFlat,     // one colour: every block is a zero DC difference and an EOB
  kNoise,    // white noise: long codes, few zeros
  kStripes,  // a period of 8 pixels: the same symbols block after block
};

struct Sampling {
  const char* name;
  int h, v;  // luma factors; chroma is 1x1 (and components = 1 means grey)
  int components;
};

constexpr Sampling kSamplings[] = {{"444", 1, 1, 3}, {"422", 2, 1, 3}, {"420", 2, 2, 3},
                                   {"440", 1, 2, 3}, {"411", 4, 1, 3}, {"410", 4, 2, 3},
                                   {"grey", 1, 1, 1}};

std::uint8_t sample(Content content, int x, int y, int c, std::uint32_t& seed) {
  seed = seed * 1664525u + 1013904223u;
  int noise = static_cast<int>(seed >> 28) - 8;
  switch (content) {
    case Content::kPhoto: {
      int v = (x * (3 + c) + y * (5 - c)) / 7 + ((x / 97 + y / 61) % 2) * 60 + noise * 2;
      return static_cast<std::uint8_t>(std::clamp(v % 256, 0, 255));
    }
    case Content::kFlat:
      return static_cast<std::uint8_t>(90 + 40 * c);
    case Content::kNoise:
      return static_cast<std::uint8_t>(seed >> 24);
    case Content::kStripes:
      return static_cast<std::uint8_t>((x % 8) < 4 ? 30 + c * 50 : 200 - c * 40);
  }
  return 0;
}

struct Options {
  Content content = Content::kPhoto;
  int width = 1024, height = 768;
  Sampling sampling = kSamplings[2];
  int quality = 85;
  bool optimize = false;  // Huffman tables made for the image: some DC categories missing
};

// Encodes a generated image with libjpeg (its default error handler exits on failure, which
// suits inputs that are fixed).
Bytes encode(const Options& o) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = o.width;
  c.image_height = o.height;
  c.input_components = o.sampling.components;
  c.in_color_space = o.sampling.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, o.quality, TRUE);
  c.optimize_coding = o.optimize ? TRUE : FALSE;
  c.comp_info[0].h_samp_factor = o.sampling.h;
  c.comp_info[0].v_samp_factor = o.sampling.v;
  jpeg_start_compress(&c, TRUE);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(o.width) * o.sampling.components);
  std::uint32_t seed = 12345;
  while (c.next_scanline < c.image_height) {
    int y = static_cast<int>(c.next_scanline);
    for (int x = 0; x < o.width; ++x) {
      for (int k = 0; k < o.sampling.components; ++k)
        row[static_cast<std::size_t>(x) * o.sampling.components + k] =
            sample(o.content, x, y, k, seed);
    }
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&c, &p, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// The same coefficients with restart markers every `rows` MCU rows or every `mcus` MCUs, as
// `jpegtran -restart N` and `-restart NB` write them.
Bytes withRestarts(const Bytes& in, int rows, int mcus) {
  jpeg_decompress_struct d{};
  jpeg_compress_struct c{};
  jpeg_error_mgr derr{}, cerr{};
  d.err = jpeg_std_error(&derr);
  c.err = jpeg_std_error(&cerr);
  jpeg_create_decompress(&d);
  jpeg_create_compress(&c);
  jpeg_mem_src(&d, in.data(), in.size());
  jpeg_read_header(&d, TRUE);
  jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&d);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  jpeg_copy_critical_parameters(&d, &c);
  c.restart_in_rows = rows;
  c.restart_interval = mcus;
  jpeg_write_coefficients(&c, coefficients);
  jpeg_finish_compress(&c);
  jpeg_finish_decompress(&d);
  jpeg_destroy_compress(&c);
  jpeg_destroy_decompress(&d);
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

constexpr unsigned kThreadCounts[] = {1, 2, 7, 15};

// The planes of a decode, or its error, as one comparable value.
struct Outcome {
  std::string error;
  std::vector<Bytes> planes;
  bool operator==(const Outcome&) const = default;
};

Outcome outcomeOf(const Decoded& d) {
  Outcome o;
  if (d.error) o.error = d.error->text;
  if (d.value) {
    if (auto* y = std::get_if<YCbCr>(&*d.value)) o.planes = {y->y, y->cb, y->cr};
    if (auto* g = std::get_if<Gray8>(&*d.value)) o.planes = {g->pix};
  }
  return o;
}

// A decode on a pool whose workers are all free, as the bands are cut only then.
Outcome decode(const Bytes& data, unsigned threads, int* bands = nullptr) {
  ComputePool& pool = poolOf(threads);
  settleIdle(pool);
  return outcomeOf(decodeJpeg(data, pool, bands));
}

// Decodes in bands on every thread count and expects the serial decode's outcome; returns
// the band count of the widest pool.
int expectSameAsSerial(const Bytes& data, const std::string& what) {
  int serialBands = -1;
  Outcome serial = decode(data, 1, &serialBands);
  EXPECT_EQ(serialBands, 0) << what << ": a pool of one thread decodes serially";
  int bands = 0;
  for (unsigned t : kThreadCounts) {
    int used = 0;
    Outcome parallel = decode(data, t, &used);
    EXPECT_TRUE(parallel == serial) << what << " on " << t << " threads (" << used << " bands)";
    bands = used;
  }
  return bands;
}

// ---------------------------------------------------------------------------------------------

TEST(JpegBands, EverySamplingSplitsAndMatchesTheSerialDecode) {
  for (const Sampling& s : kSamplings) {
    Options o;
    o.sampling = s;
    Bytes data = encode(o);
    ASSERT_TRUE(decode(data, 0).error.empty()) << s.name;
    EXPECT_GT(expectSameAsSerial(data, s.name), 1) << s.name;
  }
}

TEST(JpegBands, RestartVariantsOfOneFileGiveItsPlanes) {
  for (const Sampling& s : {kSamplings[2], kSamplings[0], kSamplings[6]}) {
    Options o;
    o.sampling = s;
    Bytes base = encode(o);
    Outcome serial = decode(base, 0);
    ASSERT_TRUE(serial.error.empty());
    struct Variant {
      const char* name;
      int rows, mcus;
      bool splits;  // intervals that start no MCU row but every 125th are decoded whole
    };
    for (Variant v : {Variant{"restart 1", 1, 0, true}, Variant{"restart 1B", 0, 1, true},
                      Variant{"restart 3", 3, 0, true}, Variant{"restart 7B", 0, 7, true},
                      Variant{"restart 1000B", 0, 1000, false}}) {
      Bytes data = withRestarts(base, v.rows, v.mcus);
      std::string what = std::string(s.name) + " " + v.name;
      for (unsigned t : kThreadCounts) {
        int bands = 0;
        EXPECT_TRUE(decode(data, t, &bands) == serial) << what << " on " << t << " threads";
        if (t == 15) {
          EXPECT_EQ(bands > 1, v.splits) << what;
        }
      }
    }
  }
}

TEST(JpegBands, PathologicalStreamsStayIdentical) {
  struct Case {
    const char* name;
    Content content;
    int width, height, quality;
    bool optimize;
  };
  const Case cases[] = {
      {"flat: EOB-only blocks", Content::kFlat, 1024, 768, 85, false},
      {"flat with optimised tables", Content::kFlat, 1024, 768, 85, true},
      {"noise at quality 100", Content::kNoise, 800, 600, 100, false},
      {"stripes: one symbol pattern", Content::kStripes, 1024, 768, 75, false},
      {"photo with optimised tables", Content::kPhoto, 1024, 768, 85, true},
      {"odd size 1001x777", Content::kPhoto, 1001, 777, 85, false},
      {"one MCU row per band at most", Content::kPhoto, 4000, 70, 85, false},
      {"narrow 17x20000", Content::kPhoto, 17, 20000, 85, false},
  };
  for (const Case& c : cases) {
    for (const Sampling& s : kSamplings) {
      Options o{c.content, c.width, c.height, s, c.quality, c.optimize};
      expectSameAsSerial(encode(o), std::string(c.name) + " " + s.name);
    }
  }
}

// Damaged data must give the serial decode's error (or its pixels, where libjpeg accepts the
// damage), never a banded result of their own.
TEST(JpegBands, DamagedStreamsGiveTheSerialOutcome) {
  Options o;
  Bytes base = encode(o);
  Bytes restarts = withRestarts(base, 1, 0);
  std::uint32_t seed = 7;
  for (const Bytes* original : {&base, &restarts}) {
    for (int trial = 0; trial < 24; ++trial) {
      Bytes data = *original;
      seed = seed * 1664525u + 1013904223u;
      std::size_t at = 700 + seed % (data.size() - 702);
      switch (trial % 4) {
        case 0:  // a flipped bit
          data[at] ^= static_cast<std::uint8_t>(1 << (seed >> 29));
          break;
        case 1:  // a run of ones, as a bad code
          std::memset(&data[at], 0xFE, std::min<std::size_t>(4, data.size() - 2 - at));
          break;
        case 2:  // a stray byte inserted
          data.insert(data.begin() + at, static_cast<std::uint8_t>(seed >> 16));
          break;
        case 3:  // a byte removed
          data.erase(data.begin() + at);
          break;
      }
      expectSameAsSerial(data, "damage " + std::to_string(trial));
    }
  }
  // Extra whole bytes at the end of the scan, or before a restart marker (inside a band or
  // where one ends): the serial decoder warns, so it fails.
  Bytes padded = base;
  padded.insert(padded.end() - 2, {0x12, 0x34});
  expectSameAsSerial(padded, "bytes after the last MCU");
  for (int marker = 1; marker < 48; marker += 3) {
    Bytes extra = restarts;
    std::size_t at = 0;
    for (int seen = 0; seen <= marker; ++at) {
      if (extra[at] == 0xFF && extra[at + 1] >= 0xD0 && extra[at + 1] <= 0xD7) ++seen;
    }
    extra.insert(extra.begin() + static_cast<std::ptrdiff_t>(at - 1), {0x12, 0x34, 0x56});
    expectSameAsSerial(extra, "bytes before restart marker " + std::to_string(marker));
  }
}

// A pool whose workers are all busy decodes the file whole on the calling thread, with neither
// the walk nor band files, and gives the planes its free workers give.
TEST(JpegBands, ABusyPoolDecodesWholeWithTheSamePlanes) {
  for (const Sampling& s : {kSamplings[2], kSamplings[0], kSamplings[6]}) {
    Options o;
    o.sampling = s;
    Bytes plain = encode(o);
    for (const Bytes& data : {plain, withRestarts(plain, 1, 0)}) {
      int spread = 0;
      Outcome free = decode(data, 4, &spread);
      ASSERT_TRUE(free.error.empty()) << s.name;
      EXPECT_GT(spread, 1) << s.name << ": free workers take bands";
      int bands = -1;
      Outcome busy;
      {
        BusyPool hold(poolOf(4));
        busy = outcomeOf(decodeJpeg(data, poolOf(4), &bands));
      }
      EXPECT_EQ(bands, 0) << s.name;
      EXPECT_TRUE(busy == free) << s.name;
    }
  }
}

}  // namespace
}  // namespace img
