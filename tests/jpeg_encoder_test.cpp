// Tests of the streaming JPEG encoder: stream layout, tables, geometry and pixels, read back
// with libjpeg.
#include "image/jpeg/jpeg_encoder.hpp"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "image/jpeg/jpeg_errors.hpp"
#include "image/jpeg/jpeg_segment_merger.hpp"
#include "image_helpers.hpp"

namespace img {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- Encoding helpers ----

struct Encoded {
  // The sink's pieces joined in the order they arrived, so this is the whole stream as a file
  // would hold it.
  Bytes bytes;
  // One entry per sink call, holding that call's size. The entries add up to bytes.size(), which
  // lets a test check how the stream was cut up as well as what it says.
  std::vector<std::size_t> pieces;
  // Empty when encoding succeeded. Tests that expect success assert that before they go on to the
  // bytes.
  MaybeError error;
};

// Runs the one-call encoder with a sink that copies each piece during the call, so the result does
// not depend on how long the encoder keeps its buffer.
Encoded encode(const Image& image) {
  Encoded e;
  e.error = encodeJpeg(image, [&](const std::uint8_t* data, std::size_t size) {
    e.pieces.push_back(size);
    e.bytes.insert(e.bytes.end(), data, data + size);
  });
  return e;
}

// Does the same through JpegStream, at most `rows` rows at a time. step() returns true once the
// stream has ended, whether it finished or failed, so the error has to be read after the loop.
Encoded encodeInSteps(const Image& image, int rows) {
  Encoded e;
  JpegStream stream(image, [&](const std::uint8_t* data, std::size_t size) {
    e.pieces.push_back(size);
    e.bytes.insert(e.bytes.end(), data, data + size);
  });
  // Counts just the calls that returned false. More than one of them means at least three calls in
  // total, which shows that the work really was spread out and not done in the first step.
  int steps = 0;
  while (!stream.step(rows)) ++steps;
  EXPECT_GT(steps, 1);
  e.error = stream.error();
  return e;
}

// ---- Stream parsing ----

struct Segment {
  // The second byte of the marker, without the leading FF: 0xC0 for the frame header, 0xDA for the
  // start of scan.
  std::uint8_t marker;
  Bytes payload;  // after the length field; empty for SOI and EOI
};

// Splits the stream into its segments; the entropy-coded data after SOS is skipped up to the
// next marker that is neither a stuffed 00 nor a restart.
std::vector<Segment> segments(const Bytes& b) {
  std::vector<Segment> out;
  std::size_t at = 0;
  // Two bytes are needed to read a marker, so a single byte left at the end is not looked at.
  while (at + 1 < b.size()) {
    // A marker must stand exactly where the previous segment ended. If not, a length was wrong,
    // and the failure is recorded while the segments found so far are returned; an ASSERT cannot
    // be used here because the function returns a value.
    if (b[at] != 0xFF) {
      ADD_FAILURE() << "no marker at offset " << at;
      return out;
    }
    std::uint8_t marker = b[at + 1];
    // SOI and EOI consist of the marker alone. Reading a length after them would take the next
    // marker's bytes for a number.
    if (marker == 0xD8 || marker == 0xD9) {
      out.push_back({marker, {}});
      at += 2;
      continue;
    }
    // The length is big-endian and counts its own two bytes but not the marker. Two 65-byte
    // quantization tables give 130 + 2 = 132, stored as 00 84; the payload then runs from at + 4
    // up to at + 2 + 132.
    std::size_t length = (b[at + 2] << 8) | b[at + 3];
    out.push_back({marker, Bytes(b.begin() + at + 4, b.begin() + at + 2 + length)});
    at += 2 + length;
    if (marker == 0xDA) {
      // Stops on the FF of the marker, not behind it, so that the outer loop reads it as the next
      // segment. If no marker follows, the walk ends at the last byte and the list simply has no
      // EOI, which the marker comparisons then show.
      while (at + 1 < b.size() &&
             !(b[at] == 0xFF && b[at + 1] != 0x00 && (b[at + 1] < 0xD0 || b[at + 1] > 0xD7)))
        ++at;
    }
  }
  return out;
}

// Reduces the segments to their order, so that one comparison covers which segments exist, how
// often and in what sequence.
std::vector<std::uint8_t> markers(const std::vector<Segment>& s) {
  std::vector<std::uint8_t> m;
  for (const Segment& seg : s) m.push_back(seg.marker);
  return m;
}

// Returns the first match or null. The pointer refers into `s`, so the vector has to stay alive
// and unchanged while the payload is in use.
const Segment* find(const std::vector<Segment>& s, std::uint8_t marker) {
  for (const Segment& seg : s)
    if (seg.marker == marker) return &seg;
  return nullptr;
}

// ---- Decoding with libjpeg ----

struct Decoded {
  // Set as the last step of decode(), so it is true only when the decoder got through the entire
  // stream.
  bool ok = false;
  int width = 0, height = 0, components = 0;
  // Rows follow each other without padding: the sample for channel c at (x, y) is at (y * width +
  // x) * components + c.
  std::vector<std::uint8_t> pix;  // gray or RGB
};

// `fancy`: libjpeg's smooth chroma upsampling, which blends neighbouring MCU rows.
Decoded decode(const Bytes& bytes, bool fancy = true) {
  // Decodes through libjpeg into tightly packed rows. Any fatal decoder error ends in the setjmp
  // branch below and gives a result whose ok is false.
  Decoded d;
  // Zeroed because the error branch calls jpeg_destroy_decompress, which looks at the memory
  // manager pointer. If creation itself fails, that pointer is null and there is nothing to
  // release.
  jpeg_decompress_struct cinfo{};
  jpeg::ErrorManager errors{};
  // Has to come before jpeg_create_decompress, which can already report an error through the
  // installed manager.
  jpeg::installErrors(cinfo, errors);
  // The first pass returns 0 and goes on. A libjpeg error jumps back here with a nonzero value,
  // because libjpeg expects its error exit not to return to it. The jump target must be set before
  // the first call that can fail.
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&cinfo);
    d.ok = false;
    return d;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  // One component is read as it is, so grey tests see the luma samples with no colour conversion.
  // Otherwise libjpeg converts to RGB, the order expectedPixels() produces.
  cinfo.out_color_space = cinfo.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // The accurate integer inverse transform, so that the measured differences come from the encoder
  // more than from the decoder's arithmetic.
  cinfo.dct_method = JDCT_ISLOW;
  cinfo.do_fancy_upsampling = fancy ? TRUE : FALSE;
  jpeg_start_decompress(&cinfo);
  // The output size and component count are settled by jpeg_start_decompress, so they are read
  // after it and before the buffer is sized.
  d.width = static_cast<int>(cinfo.output_width);
  d.height = static_cast<int>(cinfo.output_height);
  d.components = cinfo.output_components;
  d.pix.resize(static_cast<std::size_t>(d.width) * d.height * d.components);
  // jpeg_read_scanlines advances output_scanline, which both ends the loop and picks the place of
  // the next row in the buffer.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row =
        d.pix.data() + static_cast<std::size_t>(cinfo.output_scanline) * d.width * d.components;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  d.ok = true;
  return d;
}

// What the stream should show: premultiplied colour taken to 8 bits, or grey unchanged.
std::vector<std::uint8_t> expectedPixels(const Image& image, int components) {
  // Builds the reference for psnr() in the layout decode() returns, with one or three samples a
  // pixel.
  int w = width(image), h = height(image);
  std::vector<std::uint8_t> out;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Pixel16 p = pixel16(image, x, y);
      // Dividing by 257 maps 0..65535 onto 0..255, since 255 * 257 = 65535: 51400 becomes 200.
      // Rounding to nearest matters for 16-bit sources, whose values fall between two steps. With
      // one component, red alone stands for the grey value.
      out.push_back(static_cast<std::uint8_t>(std::lround(p.r / 257.0)));
      if (components == 3) {
        out.push_back(static_cast<std::uint8_t>(std::lround(p.g / 257.0)));
        out.push_back(static_cast<std::uint8_t>(std::lround(p.b / 257.0)));
      }
    }
  }
  return out;
}

// Peak signal-to-noise ratio in decibels; higher is closer. A difference of 2 in each sample gives
// a mean square of 4 and 10 * log10(65025 / 4), about 42.1, which is the level the grey cases ask
// for.
double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  EXPECT_EQ(a.size(), b.size());
  double sum = 0;
  // A size mismatch has already been reported above without ending the test, so the loop keeps to
  // the common length and does not read past the shorter vector.
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
  }
  double mse = sum / static_cast<double>(a.size());
  // Identical images would divide by zero, so they get 99, above each floor used in the tests.
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// ---- Fixtures ----

// Smooth ramps with a soft ripple, different per channel so that swapped or dropped channels
// show; odd sizes so that partial MCUs occur at the right and bottom edge.
constexpr int kW = 83, kH = 61;

// The waves swing by at most 90 + 30 around 128, so values stay within 8..248 and no channel is
// flattened by clipping. Along x the frequency rises with the channel (0.05, 0.10, 0.15) while
// along y it falls (0.09, 0.06, 0.03).
std::uint8_t ramp(int x, int y, int channel) {
  double v = 128 + 90 * std::sin((x * (channel + 1) * 0.05) + y * 0.03 * (3 - channel)) +
             30 * std::cos((x + 2 * y) * 0.11);
  return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
}

Image gray8(int w = kW, int h = kH) {
  Gray8 g{w, h, {}};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) g.pix.push_back(ramp(x, y, 0));
  return g;
}

// Adding x (at most 82) gives samples that are not multiples of 257, so going to 8 bits has to
// drop a real remainder. Being less than half of 257, it still rounds back to the ramp value. The
// largest sample is 248 * 257 + 82 = 63818, which fits.
Image gray16() {
  Gray16 g{kW, kH, {}};
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      g.pix.push_back(static_cast<std::uint16_t>(ramp(x, y, 1) * 257 + x));
  return g;
}

// Opaque, or with a fully transparent disc in the middle and a half-transparent band at the top.
Image rgba8(bool premultiplied, bool transparent) {
  // The flag stored in the image and the way colours are written below must agree; both come from
  // `premultiplied`.
  RGBA8 r{kW, kH, premultiplied, {}};
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      int a = 255;
      if (transparent) {
        int dx = x - kW / 2, dy = y - kH / 2;
        // The disc is centred on (41, 30) and reaches rows 11 to 49, so it does not meet the band
        // in rows 0 to 9 and the order of the two tests has no effect.
        if (dx * dx + dy * dy < 20 * 20) a = 0;
        if (y < 10) a = 128;
      }
      for (int c = 0; c < 3; ++c) {
        int v = ramp(x, y, c);
        // Premultiplied colour 200 under alpha 128 is stored as 200 * 128 / 255 = 100. Straight
        // colour keeps its full value even where alpha is 0, so the encoder itself has to turn it
        // black.
        r.pix.push_back(static_cast<std::uint8_t>(premultiplied ? v * a / 255 : v));
      }
      r.pix.push_back(static_cast<std::uint8_t>(a));
    }
  }
  return r;
}

// The left third (x < 27) is opaque and the rest has alpha 40000, about 61 %, so one image covers
// both. The products fit in 32 unsigned bits, as even 65535 * 65535 does.
Image rgba16(bool premultiplied) {
  RGBA16 r{kW, kH, premultiplied, {}};
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      std::uint32_t a = x < kW / 3 ? 65535 : 40000;
      for (int c = 0; c < 3; ++c) {
        std::uint32_t v = ramp(x, y, c) * 257u + 100;
        r.pix.push_back(static_cast<std::uint16_t>(premultiplied ? v * a / 65535 : v));
      }
      r.pix.push_back(static_cast<std::uint16_t>(a));
    }
  }
  return r;
}

// A chroma sample at (x, y) is computed for the pixel at (x * b.w, y * b.h), the corner of the
// block it covers. The picture is therefore the same for each ratio and only its chroma resolution
// changes. Ramp values 8..248 give chroma 98..158.
Image ycbcr(Subsampling ratio) {
  BlockSize b = blockSize(ratio);
  return test_helpers::ycbcrImage(kW, kH, ratio, [&](int plane, int x, int y) {
    if (plane == 0) return ramp(x, y, 0);
    // Chroma kept within a range that converts without clipping.
    return static_cast<std::uint8_t>(96 + ramp(x * b.w, y * b.h, plane) / 4);
  });
}

// Colour inks stay at or below 124 and black at or below 63, so the converted picture keeps clear
// detail and does not sink into black.
Image cmyk() {
  CMYK c{kW, kH, {}};
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      for (int ch = 0; ch < 4; ++ch)
        c.pix.push_back(static_cast<std::uint8_t>(ch == 3 ? (x + y) % 64 : ramp(x, y, ch) / 2));
  return c;
}

// Cells 4 pixels wide and 8 high share an index, and neighbouring cells differ by one entry. One
// entry moves red and green by 4 and blue by 2, so the cell edges are faint enough to survive
// coding.
Image paletted() {
  Paletted p{kW, kH, {}, {}};
  for (int k = 0; k < 64; ++k)
    p.palette.push_back({static_cast<std::uint8_t>(k * 4), static_cast<std::uint8_t>(255 - k * 4),
                         static_cast<std::uint8_t>(k * 2 + 60), 255});
  p.palette[63].a = 0;  // transparent entry, shown black
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) p.pix.push_back(static_cast<std::uint8_t>(((x / 4) + y / 8) % 64));
  return p;
}

// ---- Stream layout ----

// T.81 Annex K, tables K.1 and K.2, in natural order.
constexpr int kLuminance[64] = {16,  11,  10,  16,  24, 40, 51,  61,  12,  12,  14,  19,  26,
                                58,  60,  55,  14,  13, 16, 24,  40,  57,  69,  56,  14,  17,
                                22,  29,  51,  87,  80, 62, 18,  22,  37,  56,  68,  109, 103,
                                77,  24,  35,  55,  64, 81, 104, 113, 92,  49,  64,  78,  87,
                                103, 121, 120, 101, 72, 92, 95,  98,  112, 100, 103, 99};
constexpr int kChrominance[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                  24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Entry i is the natural-order position of the i-th coefficient written: entry 2 is 8, the first
// column of the second row.
constexpr int kZigZag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                             12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                             35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                             58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Quality 75: each entry scaled by 50 %, remainder dropped, limited to 1..255, zig-zag order.
Bytes expectedDqt() {
  // The payload is two tables of 65 bytes, each an id byte followed by 64 values.
  Bytes out;
  for (int table = 0; table < 2; ++table) {
    // The high four bits give the precision, 0 for 8-bit entries, so the byte equals the table id.
    out.push_back(static_cast<std::uint8_t>(table));
    const int* base = table == 0 ? kLuminance : kChrominance;
    // Walks in stream order and looks the base value up through kZigZag. Adding 50 before dividing
    // rounds halves up: 16 gives 850 / 100 = 8, 11 gives 600 / 100 = 6 and 99 gives 5000 / 100 =
    // 50.
    for (int i = 0; i < 64; ++i)
      out.push_back(
          static_cast<std::uint8_t>(std::clamp((base[kZigZag[i]] * 50 + 50) / 100, 1, 255)));
  }
  return out;
}

struct HuffmanTable {
  // Table class in the high four bits (0 for DC, 1 for AC) and table id in the low four: 0x11 is
  // AC table 1.
  int tcTh;
  std::vector<int> bits;  // code counts per length 1..16, T.81 K.3 to K.6
};

// The order is part of the expectation: both tables of id 0 come before those of id 1, and the
// grey test uses just the first two. The counts add up to 12 codes in a DC table and 162 in an AC
// table.
const std::vector<HuffmanTable> kAnnexKHuffman = {
    {0x00, {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}},
    {0x10, {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d}},
    {0x01, {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}},
    {0x11, {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77}},
};

// The DHT tables in order, with their classes, ids and code counts.
std::vector<HuffmanTable> dhtTables(const Bytes& payload) {
  std::vector<HuffmanTable> out;
  // A table is 17 bytes (class and id, then 16 counts) plus one byte per code, so its size is
  // known only after the counts are added: 17 + 12 = 29 bytes for DC and 17 + 162 = 179 for AC.
  // The code values are stepped over and not returned.
  for (std::size_t at = 0; at + 17 <= payload.size();) {
    HuffmanTable t{payload[at], {}};
    int values = 0;
    for (int i = 0; i < 16; ++i) {
      t.bits.push_back(payload[at + 1 + i]);
      values += payload[at + 1 + i];
    }
    out.push_back(t);
    at += 17 + values;
  }
  return out;
}

TEST(JpegEncoder, ThreeComponentStreamLayout) {
  Encoded e = encode(rgba8(true, false));
  ASSERT_FALSE(e.error) << e.error->text;
  std::vector<Segment> s = segments(e.bytes);
  // The exact list means one DQT and one DHT segment for all tables together, and no application
  // segment or comment.
  EXPECT_EQ(markers(s), (std::vector<std::uint8_t>{0xD8, 0xDB, 0xC0, 0xC4, 0xDA, 0xD9}));
  EXPECT_EQ(find(s, 0xDB)->payload, expectedDqt());

  const Bytes& sof = find(s, 0xC0)->payload;
  // Six bytes of precision, height, width and component count, then three bytes per component.
  // This is an ASSERT because the checks below index into the payload.
  ASSERT_EQ(sof.size(), 6u + 3 * 3);
  EXPECT_EQ(sof[0], 8);                   // precision
  EXPECT_EQ((sof[1] << 8) | sof[2], kH);  // height
  EXPECT_EQ((sof[3] << 8) | sof[4], kW);  // width
  EXPECT_EQ(sof[5], 3);
  // 0x22 gives luma two samples each way for one of Cb and Cr, so an MCU covers 16x16 pixels. Luma
  // uses quantization table 0 and both chroma components use table 1.
  EXPECT_EQ(Bytes(sof.begin() + 6, sof.end()),
            (Bytes{1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}));  // id, HxV, table

  std::vector<HuffmanTable> dht = dhtTables(find(s, 0xC4)->payload);
  ASSERT_EQ(dht.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(dht[i].tcTh, kAnnexKHuffman[i].tcTh) << i;
    EXPECT_EQ(dht[i].bits, kAnnexKHuffman[i].bits) << i;
  }
  // Y with DC/AC tables 0, Cb and Cr with 1; coefficients 0..63, no successive approximation.
  EXPECT_EQ(find(s, 0xDA)->payload, (Bytes{3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0}));
}

TEST(JpegEncoder, OneComponentStreamStillHoldsBothQuantizationTables) {
  Encoded e = encode(gray8());
  ASSERT_FALSE(e.error) << e.error->text;
  std::vector<Segment> s = segments(e.bytes);
  EXPECT_EQ(markers(s), (std::vector<std::uint8_t>{0xD8, 0xDB, 0xC0, 0xC4, 0xDA, 0xD9}));
  EXPECT_EQ(find(s, 0xDB)->payload, expectedDqt());
  const Bytes& sof = find(s, 0xC0)->payload;
  // Height comes before width, two bytes each; 61 and 83 fit in the low byte, so the high ones are
  // 0. The single component samples 1x1 and uses table 0.
  EXPECT_EQ(sof, (Bytes{8, 0, kH, 0, kW, 1, 1, 0x11, 0}));
  std::vector<HuffmanTable> dht = dhtTables(find(s, 0xC4)->payload);
  // Unlike the quantization tables, the Huffman tables for chroma are left out when there is no
  // chroma.
  ASSERT_EQ(dht.size(), 2u);
  EXPECT_EQ(dht[0].tcTh, 0x00);
  EXPECT_EQ(dht[0].bits, kAnnexKHuffman[0].bits);
  EXPECT_EQ(dht[1].tcTh, 0x10);
  EXPECT_EQ(dht[1].bits, kAnnexKHuffman[1].bits);
  EXPECT_EQ(find(s, 0xDA)->payload, (Bytes{1, 1, 0x00, 0, 63, 0}));
}

// ---- Pixels ----

struct PixelCase {
  const char* name;
  // A function and not an image, so that the picture is built when its test runs and not when the
  // suite is registered.
  std::function<Image()> make;
  // Components expected in the stream. Only 8-bit grey is coded as one; 16-bit grey goes through
  // colour like the rest.
  int components;
  // Lowest accepted psnr() in decibels. The floor is lowest, 29, for the two cases with a
  // transparent disc, whose hard edge codes badly.
  double minPsnr;
};

class JpegPixels : public ::testing::TestWithParam<PixelCase> {};

TEST_P(JpegPixels, DecodesCloseToTheSource) {
  const PixelCase& c = GetParam();
  Image image = c.make();
  Encoded e = encode(image);
  ASSERT_FALSE(e.error) << e.error->text;
  std::vector<Segment> s = segments(e.bytes);
  EXPECT_EQ(markers(s), (std::vector<std::uint8_t>{0xD8, 0xDB, 0xC0, 0xC4, 0xDA, 0xD9}));
  // Uses smooth chroma upsampling, decode()'s default, which suits pictures whose colour changes
  // gradually. Size and component count are checked before the pixels so that a mismatch is
  // reported as such.
  Decoded d = decode(e.bytes);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.width, kW);
  EXPECT_EQ(d.height, kH);
  ASSERT_EQ(d.components, c.components);
  EXPECT_GE(psnr(d.pix, expectedPixels(image, c.components)), c.minPsnr);
}

// The last argument names each test after its case. GoogleTest requires these names to be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Formats, JpegPixels,
    ::testing::Values(PixelCase{"Gray8", [] { return gray8(); }, 1, 42},
                      PixelCase{"Gray16", gray16, 3, 42},
                      PixelCase{"Rgba8Opaque", [] { return rgba8(true, false); }, 3, 36},
                      PixelCase{"Rgba8Transparent", [] { return rgba8(true, true); }, 3, 29},
                      PixelCase{"Rgba8Straight", [] { return rgba8(false, true); }, 3, 29},
                      PixelCase{"Rgba16Premultiplied", [] { return rgba16(true); }, 3, 36},
                      PixelCase{"Rgba16Straight", [] { return rgba16(false); }, 3, 36},
                      PixelCase{"YCbCr444", [] { return ycbcr(Subsampling::k444); }, 3, 37},
                      PixelCase{"YCbCr422", [] { return ycbcr(Subsampling::k422); }, 3, 36},
                      PixelCase{"YCbCr420", [] { return ycbcr(Subsampling::k420); }, 3, 36},
                      PixelCase{"YCbCr440", [] { return ycbcr(Subsampling::k440); }, 3, 37},
                      PixelCase{"YCbCr411", [] { return ycbcr(Subsampling::k411); }, 3, 34},
                      PixelCase{"YCbCr410", [] { return ycbcr(Subsampling::k410); }, 3, 34},
                      PixelCase{"Cmyk", cmyk, 3, 35}, PixelCase{"Paletted", paletted, 3, 39}),
    [](const ::testing::TestParamInfo<PixelCase>& info) { return std::string(info.param.name); });

TEST(JpegEncoder, TransparentAreasComeOutBlack) {
  Image image = rgba8(false, true);
  Decoded d = decode(encode(image).bytes);
  ASSERT_TRUE(d.ok);
  // Well inside the transparent disc (radius 20), away from its blurred rim.
  for (int y = kH / 2 - 8; y <= kH / 2 + 8; ++y) {
    // The 17x17 square has its corners about 11 pixels from the centre. Up to 16 is allowed
    // because quantization spreads some of the rim into the blocks that touch it.
    for (int x = kW / 2 - 8; x <= kW / 2 + 8; ++x) {
      for (int c = 0; c < 3; ++c)
        ASSERT_LE(d.pix[(static_cast<std::size_t>(y) * kW + x) * 3 + c], 16) << x << "," << y;
    }
  }
}

TEST(JpegEncoder, GreyValuesBecomeLumaUnchanged) {
  // A flat grey image codes exactly: its DC survives quantization without error.
  Gray8 g{16, 16, std::vector<std::uint8_t>(256, 200)};
  // With 200 everywhere the DC coefficient is 8 * (200 - 128) = 576, and the luma DC step is 8, so
  // it divides to exactly 72 and comes back unchanged. The comparison can therefore be exact.
  Decoded d = decode(encode(g).bytes);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.pix, std::vector<std::uint8_t>(256, 200));
}

// ---- Streaming ----

TEST(JpegEncoder, SinkPiecesNeverExceedTheBuffer) {
  // Noise compresses badly, so the stream spans many buffers.
  RGBA8 noisy{300, 200, true, {}};
  // A seeded generator, so each run encodes the same noise. The unsigned product wraps by
  // definition, and the top byte is used because the low bits of such a generator repeat after
  // short periods.
  std::uint32_t state = 12345;
  for (int i = 0; i < 300 * 200; ++i) {
    for (int c = 0; c < 3; ++c) {
      state = state * 1664525u + 1013904223u;
      noisy.pix.push_back(static_cast<std::uint8_t>(state >> 24));
    }
    noisy.pix.push_back(255);
  }
  Encoded e = encode(noisy);
  ASSERT_FALSE(e.error);
  // Makes sure the size limit below is tested on several full buffers and not on one short piece.
  EXPECT_GT(e.pieces.size(), 3u);
  std::size_t total = 0;
  for (std::size_t p : e.pieces) {
    EXPECT_LE(p, kJpegPieceBytes);
    // An empty piece would make a sink do work for nothing, so none may be passed on.
    EXPECT_GT(p, 0u);
    total += p;
  }
  EXPECT_EQ(total, e.bytes.size());
  EXPECT_EQ(markers(segments(e.bytes)),
            (std::vector<std::uint8_t>{0xD8, 0xDB, 0xC0, 0xC4, 0xDA, 0xD9}));
  EXPECT_TRUE(decode(e.bytes).ok);
}

TEST(JpegEncoder, SmallStepsGiveTheSameBytes) {
  for (const Image& image : {gray8(), rgba8(true, true), rgba16(false), ycbcr(Subsampling::k420),
                             ycbcr(Subsampling::k422)}) {
    // The one-call result is the reference for each step size, so it is made once per image.
    Encoded whole = encode(image);
    ASSERT_FALSE(whole.error);
    // Steps of 1 and 3 rows end in the middle of an MCU row, while 16 matches the height of a
    // 4:2:0 MCU. Where a step ends must leave no trace in the bytes.
    for (int rows : {1, 3, 16}) {
      Encoded stepped = encodeInSteps(image, rows);
      ASSERT_FALSE(stepped.error);
      EXPECT_EQ(stepped.bytes, whole.bytes) << "rows " << rows;
    }
  }
}

// Creating the stream must neither call the sink nor set an error; output begins with step(). A
// caller can thus build a stream before its destination is ready.
TEST(JpegEncoder, NothingIsWrittenBeforeTheFirstStep) {
  std::size_t calls = 0;
  Image image = gray8();
  JpegStream stream(image, [&](const std::uint8_t*, std::size_t) { ++calls; });
  EXPECT_EQ(calls, 0u);
  EXPECT_FALSE(stream.error());
  while (!stream.step(8)) {
  }
  EXPECT_GT(calls, 0u);
  EXPECT_FALSE(stream.error());
  EXPECT_TRUE(stream.step(8));  // a finished stream stays finished and writes nothing more
}

// The exception must not leave step(). It ends the stream, so step() returns true and the loop
// stops, and the failure is then found in error() with a text.
TEST(JpegEncoder, AThrowingSinkFailsTheStream) {
  Image image = rgba8(true, false);
  JpegStream stream(image, [](const std::uint8_t*, std::size_t) { throw std::runtime_error("x"); });
  while (!stream.step(16)) {
  }
  ASSERT_TRUE(stream.error());
  EXPECT_FALSE(stream.error()->text.empty());
}

// ---- Size limits ----

TEST(JpegEncoder, RefusesWithoutWritingAByte) {
  struct Case {
    const char* name;
    Image image;
  };
  // The frame header stores each side in two bytes, so 65535 is the largest possible and 65536
  // would need a 17th bit. The other cases are empty sides and a buffer shorter than the size
  // calls for.
  const std::vector<Case> cases = {
      {"65536 wide", Gray8{65536, 1, std::vector<std::uint8_t>(65536, 9)}},
      {"65536 high", Gray8{1, 65536, std::vector<std::uint8_t>(65536, 9)}},
      {"65536 wide rgba", RGBA8{65536, 1, true, std::vector<std::uint8_t>(65536 * 4, 9)}},
      {"zero width", Gray8{0, 5, {}}},
      {"zero height", RGBA8{5, 0, true, {}}},
      {"pixels missing", RGBA8{5, 5, true, std::vector<std::uint8_t>(10, 0)}},
      // 8191 blocks in a row, a prime: no grid within libjpeg's 65500 holds them.
      {"grey 65521 wide", Gray8{65521, 1, std::vector<std::uint8_t>(65521, 9)}},
  };
  for (const Case& c : cases) {
    Encoded e = encode(c.image);
    EXPECT_TRUE(e.error) << c.name;
    // The check has to come before the header is sent; otherwise the receiver would hold the start
    // of a stream that can never be completed.
    EXPECT_TRUE(e.bytes.empty()) << c.name;
  }
  // Pins the exact text for one oversized image; the loop above asks only for some error.
  Encoded e = encode(Gray8{65536, 1, std::vector<std::uint8_t>(65536, 9)});
  ASSERT_TRUE(e.error);
  EXPECT_EQ(e.error->text, "jpeg: image is too large to encode");
}

// libjpeg decodes at most 65500 pixels per side. MCUs follow each other in raster order, so
// the stream of a wider or taller image decodes as the same MCUs in a grid of another shape
// once the frame header says so.
Bytes withFrameSize(Bytes bytes, int w, int h) {
  // Works on its own copy. After FF C0 come two length bytes and the precision, so height is at
  // offset 5 and width at offset 7. The first FF C0 is the frame header, because the quantization
  // tables before it hold no value above 61. Without a header the bytes come back unchanged.
  for (std::size_t i = 0; i + 9 < bytes.size(); ++i) {
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
      bytes[i + 5] = static_cast<std::uint8_t>(h >> 8);
      bytes[i + 6] = static_cast<std::uint8_t>(h);
      bytes[i + 7] = static_cast<std::uint8_t>(w >> 8);
      bytes[i + 8] = static_cast<std::uint8_t>(w);
      break;
    }
  }
  return bytes;
}

TEST(JpegEncoder, WritesTheLargestSides) {
  // Grey 65535 x 1: 8192 blocks in one row, read back as 4096 blocks in two rows.
  Gray8 wide{65535, 1, {}};
  // The value rises by one each 256 pixels, which is 32 whole blocks, so each block is flat and
  // the check below can be tight.
  for (int x = 0; x < 65535; ++x) wide.pix.push_back(static_cast<std::uint8_t>(x >> 8));
  Encoded e = encode(wide);
  ASSERT_FALSE(e.error) << e.error->text;
  std::vector<Segment> s = segments(e.bytes);
  ASSERT_EQ(markers(s), (std::vector<std::uint8_t>{0xD8, 0xDB, 0xC0, 0xC4, 0xDA, 0xD9}));
  EXPECT_EQ(find(s, 0xC0)->payload, (Bytes{8, 0, 1, 0xFF, 0xFF, 1, 1, 0x11, 0}));
  for (std::size_t p : e.pieces) EXPECT_LE(p, kJpegPieceBytes);
  // 32768 / 8 = 4096 blocks a row, and 16 / 8 = 2 rows of them.
  Decoded d = decode(withFrameSize(e.bytes, 32768, 16));
  ASSERT_TRUE(d.ok);
  int worst = 0;
  for (int x = 0; x < 65535; ++x) {
    // The second half of the source row begins with the second row of blocks, so it lies 8 pixel
    // rows down: x = 40000 is read at 8 * 32768 + 7232.
    int got = d.pix[x < 32768 ? x : 8 * 32768 + (x - 32768)];
    worst = std::max(worst, std::abs(got - (x >> 8)));
  }
  EXPECT_LE(worst, 2);

  // Grey 1 x 65535: 8192 blocks in one column, read back as two columns.
  Gray8 tall{1, 65535, {}};
  for (int y = 0; y < 65535; ++y) tall.pix.push_back(static_cast<std::uint8_t>(255 - (y >> 8)));
  e = encode(tall);
  ASSERT_FALSE(e.error) << e.error->text;
  s = segments(e.bytes);
  EXPECT_EQ(find(s, 0xC0)->payload, (Bytes{8, 0xFF, 0xFF, 0, 1, 1, 1, 0x11, 0}));
  // Two blocks a row and 4096 rows: consecutive source blocks now alternate between the left and
  // the right column.
  d = decode(withFrameSize(e.bytes, 16, 32768));
  ASSERT_TRUE(d.ok);
  worst = 0;
  for (int y = 0; y < 65535; ++y) {
    int block = y / 8;
    // Block b lands in block row b / 2 and column b % 2, and the source's single column is the
    // first one in its block. For y = 12, block 1, that is row 4 and column 8, so index 4 * 16 + 8
    // = 72.
    int got = d.pix[static_cast<std::size_t>((block / 2) * 8 + y % 8) * 16 + (block % 2) * 8];
    worst = std::max(worst, std::abs(got - (255 - (y >> 8))));
  }
  EXPECT_LE(worst, 2);

  // Colour 65535 x 2: 4096 MCUs in one row, read back as 2048 MCUs in two rows.
  RGBA8 colour{65535, 2, true, {}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 65535; ++x)
      colour.pix.insert(colour.pix.end(), {static_cast<std::uint8_t>(x >> 8), 100, 50, 255});
  e = encode(colour);
  ASSERT_FALSE(e.error) << e.error->text;
  s = segments(e.bytes);
  const Bytes& sof = find(s, 0xC0)->payload;
  // Only the size and the component count are compared here; the component entries are covered by
  // the layout test.
  EXPECT_EQ(Bytes(sof.begin(), sof.begin() + 6), (Bytes{8, 0, 2, 0xFF, 0xFF, 3}));
  // Box upsampling: the two coded MCU rows are not neighbours in the real image.
  d = decode(withFrameSize(e.bytes, 32768, 32), false);
  ASSERT_TRUE(d.ok);
  worst = 0;
  for (int x = 0; x < 65535; ++x) {
    // Colour MCUs are 16 rows high, so the second half starts 16 rows down and not 8 as for grey.
    std::size_t at = x < 32768 ? x : 16 * 32768 + (x - 32768);
    const std::uint8_t* p = &d.pix[at * 3];
    worst = std::max({worst, std::abs(p[0] - (x >> 8)), std::abs(p[1] - 100), std::abs(p[2] - 50)});
  }
  // Wider than the 2 allowed for grey, since converting to YCbCr and back adds rounding in each
  // channel.
  EXPECT_LE(worst, 6);
}

TEST(JpegEncoder, CodesJustAboveLibjpegsLimitAsIs) {
  // 65501 wide: past libjpeg's own limit but a plain MCU count.
  Encoded e = encode(Gray8{65504, 1, std::vector<std::uint8_t>(65504, 77)});
  ASSERT_FALSE(e.error) << e.error->text;
  // 65504 / 8 = 8188 blocks, read back as two rows of 4094, which is 32752 pixels. The 65521-wide
  // image refused above has 8191 blocks, which cannot be divided like this.
  Decoded d = decode(withFrameSize(e.bytes, 32752, 16));
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.pix[0], 77);
  // The last pixel in the top line of the second block row, so the scan must have been coded to
  // its end.
  EXPECT_EQ(d.pix[8 * 32752 + 32751], 77);
}

// ---- Header merging ----

TEST(JpegSegmentMerger, SameOutputWhateverThePieces) {
  // The encoder's own output is the expected result: it is taken apart into one table per segment,
  // fed through the merger and must come back byte for byte.
  Bytes whole = encode(ycbcr(Subsampling::k420)).bytes;
  // Undo the merge so the filter sees one table per segment again, as libjpeg writes them.
  std::vector<Segment> s = segments(whole);
  Bytes split = {0xFF, 0xD8};
  // Appends one segment. The length field covers itself, hence the 2 added to the payload size,
  // and is written high byte first.
  auto put = [&](std::uint8_t marker, const Bytes& payload) {
    std::size_t length = payload.size() + 2;
    split.insert(split.end(), {0xFF, marker, static_cast<std::uint8_t>(length >> 8),
                               static_cast<std::uint8_t>(length)});
    split.insert(split.end(), payload.begin(), payload.end());
  };
  const Bytes& dqt = find(s, 0xDB)->payload;
  // Each quantization table is an id byte and 64 values, so the merged payload divides at byte 65.
  put(0xDB, Bytes(dqt.begin(), dqt.begin() + 65));
  put(0xDB, Bytes(dqt.begin() + 65, dqt.end()));
  put(0xC0, find(s, 0xC0)->payload);
  const Bytes& dht = find(s, 0xC4)->payload;
  // Huffman tables vary in length, so each end is found from its 16 counts: 17 bytes of header
  // plus the sum of the counts.
  for (std::size_t at = 0; at < dht.size();) {
    std::size_t values = 0;
    for (int i = 1; i <= 16; ++i) values += dht[at + i];
    put(0xC4, Bytes(dht.begin() + at, dht.begin() + at + 17 + values));
    at += 17 + values;
  }
  // From the SOS marker on, the stream is copied as it is, scan data and EOI included, since only
  // the tables before it are merged.
  std::size_t sos = 0;
  while (!(whole[sos] == 0xFF && whole[sos + 1] == 0xDA)) ++sos;
  split.insert(split.end(), whole.begin() + sos, whole.end());

  // One byte at a time splits each marker and length field between writes, 7 makes the cuts drift
  // across the segments, and 4096 hands over long runs at once.
  for (std::size_t piece : {1u, 7u, 4096u}) {
    Bytes out;
    JpegSegmentMerger merger([&](const std::uint8_t* data,
                                 std::size_t size) { out.insert(out.end(), data, data + size); },
                             {});
    for (std::size_t at = 0; at < split.size(); at += piece)
      merger.write(split.data() + at, std::min(piece, split.size() - at));
    EXPECT_EQ(out, whole) << "pieces of " << piece;
  }
}

// The first byte is not FF, so no segment starts here. The bytes must arrive unchanged after
// write() alone, with no closing call to release anything held back.
TEST(JpegSegmentMerger, PassesThroughWhatIsNotAHeader) {
  Bytes in = {1, 2, 3, 4, 5};
  Bytes out;
  JpegSegmentMerger merger(
      [&](const std::uint8_t* data, std::size_t size) { out.insert(out.end(), data, data + size); },
      {});
  merger.write(in.data(), in.size());
  EXPECT_EQ(out, in);
}

}  // namespace
}  // namespace img
