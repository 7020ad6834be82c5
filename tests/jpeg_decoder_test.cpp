// Tests of the JPEG decoder against the conformance fixtures and edited copies of them.
#include "image/jpeg/jpeg_decoder.hpp"
#include "case_name.hpp"
#include "refusal_helpers.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace img {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test_helpers::expectRefused;

// The build defines TESTDATA_DIR as a string literal. Table entries are paths relative to this
// folder.
const std::string kTestdata = TESTDATA_DIR;
// A complete message, compared whole. The two below are prefixes that end in ": " and are followed
// by a detail.
constexpr char kEof[] = "unexpected EOF";
constexpr char kInvalid[] = "invalid JPEG format: ";
constexpr char kUnsupported[] = "unsupported JPEG feature: ";

// The kind a failure's text implies.
ErrorKind kindOf(const std::string& text) {
  // The end-of-data text has no detail, so equality is enough. A table may list only the prefix,
  // and kUnsupported starts with itself, so it gives kUnsupported too. Any other text counts as
  // invalid input.
  if (text == kEof) return ErrorKind::kEndOfData;
  if (text.starts_with(kUnsupported)) return ErrorKind::kUnsupported;
  return ErrorKind::kInvalidInput;
}

// Binary mode keeps the bytes as they are on every platform. A file that cannot be opened is
// reported as a failure without stopping the test, and the caller goes on with empty data.
Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes fixture(const std::string& name) { return readFile(kTestdata + "/" + name); }

bool startsWith(const std::string& s, const std::string& prefix) {
  // compare clips the range to the length of s, so a text shorter than the prefix is simply
  // unequal and gives false.
  return s.compare(0, prefix.size(), prefix) == 0;
}

// ---------------------------------------------------------------------------------------------
// Every fixture: what it yields or how it is refused.

enum class Format { kGray8, kYCbCr, kRGBA8, kCMYK, kRefused };

// One row of the fixture table. Rows are made by yields() and refuses(), which fill the fields
// that do not apply.
struct FixtureCase {
  const char* file;  // relative to the test data folder
  Format format;
  // Compared only when the decoded image is YCbCr. Grey and CMYK rows carry k444 as a filler.
  Subsampling ratio;  // YCbCr only
  int width, height;
  // Null for files that decode, so it may be read only after format was found to be kRefused.
  const char* error;  // refusals: the exact text, or a prefix ending in ": "
};

constexpr Subsampling k444 = Subsampling::k444, k422 = Subsampling::k422, k420 = Subsampling::k420,
                      k440 = Subsampling::k440, k411 = Subsampling::k411, k410 = Subsampling::k410;

// A row for a file that must decode, with the size its frame header gives. A size of zero is
// allowed and still means success.
FixtureCase yields(const char* file, Format f, Subsampling r, int w, int h) {
  return {file, f, r, w, h, nullptr};
}
// A row for a file that must be refused. Ratio and size are fillers, since the test returns before
// it would read them.
FixtureCase refuses(const char* file, const char* error) {
  return {file, Format::kRefused, k444, 0, 0, error};
}

// Must list each .jpg file of the two folders, which EveryJpegFileHasARow checks. A file may stand
// here only once, because its path gives the test name and gtest does not accept a name twice in a
// suite.
const std::vector<FixtureCase> kFixtures = {
    yields("jpeg/testorig.jpg", Format::kYCbCr, k420, 227, 149),
    yields("jpeg/testimgint.jpg", Format::kYCbCr, k420, 227, 149),
    yields("jpeg/testimgflt.jpg", Format::kYCbCr, k420, 227, 149),
    yields("jpeg/testimgflt-nosimd.jpg", Format::kYCbCr, k420, 227, 149),
    yields("jpeg/testimgfst.jpg", Format::kYCbCr, k420, 227, 149),
    yields("jpeg/testimgfst100.jpg", Format::kYCbCr, k420, 227, 149),
    yields("jpeg/testimgp.jpg", Format::kYCbCr, k420, 227, 149),
    yields("jpeg/testimggray.jpg", Format::kGray8, k444, 227, 149),
    yields("jpeg/testimgcrop.jpg", Format::kYCbCr, k420, 124, 92),
    refuses("jpeg/testimgari.jpg", kUnsupported),
    refuses("jpeg/testorig12.jpg", kUnsupported),
    refuses("jpeg/monkey12.jpg", kUnsupported),

    yields("jpeg-gen/ycc444.jpg", Format::kYCbCr, k444, 227, 149),
    yields("jpeg-gen/ycc422.jpg", Format::kYCbCr, k422, 227, 149),
    yields("jpeg-gen/ycc420.jpg", Format::kYCbCr, k420, 227, 149),
    yields("jpeg-gen/ycc440.jpg", Format::kYCbCr, k440, 227, 149),
    yields("jpeg-gen/ycc411.jpg", Format::kYCbCr, k411, 227, 149),
    yields("jpeg-gen/ycc410.jpg", Format::kYCbCr, k410, 227, 149),
    yields("jpeg-gen/progressive-420.jpg", Format::kYCbCr, k420, 227, 149),
    yields("jpeg-gen/restart-every-row.jpg", Format::kYCbCr, k420, 227, 149),
    yields("jpeg-gen/restart-every-7-mcus.jpg", Format::kYCbCr, k420, 227, 149),
    yields("jpeg-gen/baseline-3-scans.jpg", Format::kYCbCr, k420, 227, 149),
    yields("jpeg-gen/extended-sof1.jpg", Format::kYCbCr, k420, 227, 149),
    yields("jpeg-gen/grey.jpg", Format::kGray8, k444, 227, 149),
    yields("jpeg-gen/tiny-1x1-420.jpg", Format::kYCbCr, k420, 1, 1),
    yields("jpeg-gen/ycc420-no-jfif.jpg", Format::kYCbCr, k420, 227, 149),
    yields("jpeg-gen/trailing-bytes-after-eoi.jpg", Format::kYCbCr, k420, 227, 149),
    yields("jpeg-gen/exif-orientation6.jpg", Format::kYCbCr, k420, 227, 149),
    yields("jpeg-gen/icc-srgb.jpg", Format::kYCbCr, k420, 227, 149),
    yields("jpeg-gen/icc-7-segments.jpg", Format::kYCbCr, k420, 227, 149),
    yields("jpeg-gen/rgb-adobe0.jpg", Format::kRGBA8, k444, 227, 149),
    yields("jpeg-gen/rgb-adobe0-ids123.jpg", Format::kRGBA8, k444, 227, 149),
    yields("jpeg-gen/rgb-ids-no-adobe.jpg", Format::kRGBA8, k444, 227, 149),
    yields("jpeg-gen/rgb-ids-adobe1.jpg", Format::kRGBA8, k444, 227, 149),
    yields("jpeg-gen/rgb-ids-with-jfif.jpg", Format::kYCbCr, k444, 227, 149),
    yields("jpeg-gen/cmyk-adobe0.jpg", Format::kCMYK, k444, 96, 64),
    yields("jpeg-gen/ycck-adobe2.jpg", Format::kCMYK, k444, 96, 64),
    refuses("jpeg-gen/cmyk-no-adobe.jpg", kUnsupported),
    refuses("jpeg-gen/arithmetic.jpg", kUnsupported),
    refuses("jpeg-gen/arithmetic-progressive.jpg", kUnsupported),
    refuses("jpeg-gen/sampling-2x3.jpg", kUnsupported),
    refuses("jpeg-gen/sampling-cb2x1-cr1x1.jpg", kUnsupported),
    refuses("jpeg-gen/sof3-lossless-header.jpg", kUnsupported),
    refuses("jpeg-gen/truncated-half.jpg", kEof),
    refuses("jpeg-gen/truncated-progressive.jpg", kEof),
    refuses("jpeg-gen/truncated-in-header.jpg", kEof),
    // All scan data are there, but the file ends before its EOI: the data end early.
    refuses("jpeg-gen/missing-eoi.jpg", kEof),
    refuses("jpeg-gen/huge-65500x65500-truncated.jpg", kEof),
    yields("jpeg-gen/zero-height.jpg", Format::kYCbCr, k420, 227, 0),
    yields("jpeg-gen/zero-width.jpg", Format::kYCbCr, k420, 0, 149),
};

// Turns the variant's alternative into the table's enum. An alternative that is not listed maps to
// kRefused, which no yields() row expects, so the format comparison then fails.
Format formatOf(const Image& image) {
  if (std::holds_alternative<Gray8>(image)) return Format::kGray8;
  if (std::holds_alternative<YCbCr>(image)) return Format::kYCbCr;
  if (std::holds_alternative<RGBA8>(image)) return Format::kRGBA8;
  if (std::holds_alternative<CMYK>(image)) return Format::kCMYK;
  return Format::kRefused;  // any other format is wrong for a JPEG
}

// Checks that the sample vectors have exactly the sizes the image model promises.
void expectConsistentSizes(const Image& image) {
  // Widened before the multiplication, so the product is formed in size_t and not in int. For an
  // image with no width or no height it is 0, and the sample vectors must then be empty.
  std::size_t pixels = static_cast<std::size_t>(width(image)) * height(image);
  if (const auto* g = std::get_if<Gray8>(&image)) {
    EXPECT_EQ(g->pix.size(), pixels);
  }
  if (const auto* c = std::get_if<CMYK>(&image)) {
    EXPECT_EQ(c->pix.size(), pixels * 4);
  }
  if (const auto* r = std::get_if<RGBA8>(&image)) {
    // JPEG stores no alpha, so an RGB file must come out with every pixel opaque. Colour values
    // are then the same premultiplied or not.
    EXPECT_EQ(r->pix.size(), pixels * 4);
    EXPECT_TRUE(r->premultiplied);
    EXPECT_TRUE(isOpaque(image));
  }
  if (const auto* y = std::get_if<YCbCr>(&image)) {
    // The chroma planes have their own size, which follows from the ratio. Cb and Cr must agree
    // with it separately from the full-size Y plane.
    std::size_t chroma = static_cast<std::size_t>(y->chromaWidth()) * y->chromaHeight();
    EXPECT_EQ(y->y.size(), pixels);
    EXPECT_EQ(y->cb.size(), chroma);
    EXPECT_EQ(y->cr.size(), chroma);
  }
}

class FixtureTest : public testing::TestWithParam<FixtureCase> {};

// Refused rows are judged by text and kind and end there. The other rows must give a value, and
// then its format, size, ratio and vector lengths are compared with the row.
TEST_P(FixtureTest, YieldsOrRefusesAsListed) {
  const FixtureCase& c = GetParam();
  Decoded d = decodeJpeg(fixture(c.file));
  if (c.format == Format::kRefused) {
    // The expected kind is derived from the listed text, so the table need not name it.
    expectRefused(d, c.error, kindOf(c.error));
    return;
  }
  // These two assertions stop the test before d.value is dereferenced below. The message reads
  // d.error only when the assertion fails, which is just when it holds a value.
  ASSERT_FALSE(d.error.has_value()) << d.error->text;
  ASSERT_TRUE(d.value.has_value());
  EXPECT_EQ(formatOf(*d.value), c.format);
  EXPECT_EQ(width(*d.value), c.width);
  EXPECT_EQ(height(*d.value), c.height);
  if (const auto* y = std::get_if<YCbCr>(&*d.value)) {
    // The same frame size fits several ratios, so a decoder that confused 4:2:2 with 4:4:0 would
    // pass the size checks and be caught here.
    EXPECT_EQ(y->ratio, c.ratio);
  }
  expectConsistentSizes(*d.value);
}

std::string caseName(const testing::TestParamInfo<FixtureCase>& info) {
  // A path holds slashes, dots and dashes, which gtest does not take in a test name, so it goes
  // through plainName first.
  return plainName(info.param.file);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureTest, testing::ValuesIn(kFixtures), caseName);

// Looks from the folders to the table, so that a new fixture cannot go untested. The other
// direction is covered by FixtureTest, where readFile reports a listed file that cannot be opened.
TEST(JpegFixtures, EveryJpegFileHasARow) {
  std::set<std::string> listed;
  for (const FixtureCase& c : kFixtures) listed.insert(c.file);
  for (const char* folder : {"jpeg", "jpeg-gen"}) {
    for (const auto& entry : std::filesystem::directory_iterator(kTestdata + "/" + folder)) {
      // The folders also hold the uncompressed sources, which are .ppm and .png files and have no
      // row.
      if (entry.path().extension() != ".jpg") continue;
      // Built with a plain "/" in the form the table uses, as the set is searched by exact text.
      std::string file = std::string(folder) + "/" + entry.path().filename().string();
      EXPECT_TRUE(listed.count(file)) << file << " is not in the table";
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Pixels against the uncompressed sources.

struct Rgb8Image {
  int width = 0, height = 0;
  // Three bytes per pixel, row after row from the top, with no padding between rows. psnr()
  // computes its index from that.
  Bytes rgb;
};

// Reads a binary PPM with 8-bit samples. The header must have no comment line, since a "#" would
// stop sscanf before it had its three numbers.
Rgb8Image readPpm(const std::string& path) {
  Bytes data = readFile(path);
  Rgb8Image out;
  int maxval = 0, used = 0;
  // sscanf needs text that ends in a null, which the file's bytes do not guarantee. The first 64
  // bytes are enough for the header, and the cap avoids copying the pixels.
  std::string text(data.begin(), data.begin() + std::min<std::size_t>(data.size(), 64));
  // A blank in the format matches any white space, line ends included. %n stores the number of
  // characters read so far and does not count in the result, so success is 3 and not 4.
  EXPECT_EQ(std::sscanf(text.c_str(), "P6 %d %d %d%n", &out.width, &out.height, &maxval, &used), 3);
  EXPECT_EQ(maxval, 255);
  // Exactly one white-space byte separates the maximum value from the pixels. For "P6", "227 149"
  // and "255" on three lines, used is 14 and the pixels start at byte 15.
  out.rgb.assign(data.begin() + used + 1, data.end());
  // Catches a truncated file as well as a wrong start. For 227x149 it must be 101,469 bytes.
  EXPECT_EQ(out.rgb.size(), static_cast<std::size_t>(out.width) * out.height * 3);
  return out;
}

// Uses libpng's simplified API: begin reads the header, then the caller chooses the output format,
// then finish converts the pixels into the buffer.
Rgb8Image readPng(const std::string& path) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  Rgb8Image out;
  if (!png_image_begin_read_from_file(&png, path.c_str())) {
    ADD_FAILURE() << "libpng cannot read " << path;
    // The empty 0x0 image lets the caller go on. psnr() then reports the size mismatch and does
    // not touch the pixels.
    return out;
  }
  // Must be set before PNG_IMAGE_SIZE, which computes the buffer size from this format: three
  // bytes per pixel, whatever the file itself stores.
  png.format = PNG_FORMAT_RGB;
  out.rgb.resize(PNG_IMAGE_SIZE(png));
  // A row stride of 0 means rows packed without gaps, as Rgb8Image needs. No background colour and
  // no colour map are passed.
  EXPECT_TRUE(png_image_finish_read(&png, nullptr, out.rgb.data(), 0, nullptr));
  out.width = static_cast<int>(png.width);
  out.height = static_cast<int>(png.height);
  return out;
}

// Grey by Pillow's convert("L"), which the grey fixture's source went through.
Rgb8Image pillowGrey(const Rgb8Image& src) {
  Rgb8Image out = src;
  for (std::size_t i = 0; i < out.rgb.size(); i += 3) {
    // The weights add up to 65536, so the shift by 16 divides by their sum, and 0x8000 rounds to
    // nearest. White stays 255, while pure red gives (255 * 19595 + 32768) >> 16 = 76.
    std::uint32_t l =
        (src.rgb[i] * 19595u + src.rgb[i + 1] * 38470u + src.rgb[i + 2] * 7471u + 0x8000u) >> 16;
    // The grey value goes into all three channels, so that psnr() can compare a grey image with it
    // like any colour image.
    out.rgb[i] = out.rgb[i + 1] = out.rgb[i + 2] = static_cast<std::uint8_t>(l);
  }
  return out;
}

// PSNR over R, G and B of the image read through pixel16 (chroma repeated over its block).
double psnr(const Image& image, const Rgb8Image& ref) {
  EXPECT_EQ(width(image), ref.width);
  EXPECT_EQ(height(image), ref.height);
  // The loops below index ref by its own size and read the image at the same places, so they may
  // run only on equal sizes. The 0 returned also misses the lower bound in CloseToItsSource.
  if (width(image) != ref.width || height(image) != ref.height) return 0;
  double sum = 0;
  for (int y = 0; y < ref.height; ++y) {
    for (int x = 0; x < ref.width; ++x) {
      Pixel16 p = pixel16(image, x, y);
      const std::uint8_t* q = &ref.rgb[(static_cast<std::size_t>(y) * ref.width + x) * 3];
      // pixel16 gives 16-bit channels, and 65535 / 257 is exactly 255, so dividing brings them to
      // the scale of the reference without rounding.
      for (double d : {p.r / 257.0 - q[0], p.g / 257.0 - q[1], p.b / 257.0 - q[2]}) sum += d * d;
    }
  }
  // The mean is over samples and not pixels, hence the factor 3 for R, G and B.
  double mse = sum / (3.0 * ref.width * ref.height);
  // Identical images have no error and would divide by zero, so they get a fixed high figure.
  // Otherwise 255 is the peak: a mean squared error of 1 gives about 48.1 dB.
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

enum class Source { kTestorig, kSrcRgb, kSrcRgbGrey, kSrcBands };

// The sources are read once, at the first call, and kept until the program ends, so the returned
// reference stays valid. The first call loads all of them, whichever one is asked for.
const Rgb8Image& source(Source s) {
  static const Rgb8Image testorig = readPpm(kTestdata + "/jpeg/testorig.ppm");
  static const Rgb8Image rgb = readPng(kTestdata + "/jpeg-gen/src-rgb-227x149.png");
  // Made from rgb, so it must be declared after it: the statics are initialised in the order they
  // stand.
  static const Rgb8Image grey = pillowGrey(rgb);
  static const Rgb8Image bands = readPng(kTestdata + "/jpeg-gen/src-bands-96x64.png");
  switch (s) {
    case Source::kTestorig:
      return testorig;
    case Source::kSrcRgb:
      return rgb;
    case Source::kSrcRgbGrey:
      return grey;
    case Source::kSrcBands:
      return bands;
  }
  // Reached by no enumerator. It only gives the function a return value on every path.
  return rgb;
}

struct PsnrCase {
  const char* file;
  Source source;
  double box;  // dB with chroma repeated over its block; we must reach box - 1
};

// jpeg-gen figures are the listed "box" ones. The jpeg/ rows list only smooth-upsampled
// figures (testorig.ppm is itself a smooth-upsampled decode), so theirs were measured with
// libjpeg-turbo 2.1.5 and do_fancy_upsampling = FALSE.
const std::vector<PsnrCase> kPsnrCases = {
    {"jpeg/testorig.jpg", Source::kTestorig, 39.7},
    {"jpeg/testimgint.jpg", Source::kTestorig, 39.7},
    {"jpeg/testimgflt.jpg", Source::kTestorig, 39.7},
    {"jpeg/testimgflt-nosimd.jpg", Source::kTestorig, 39.7},
    {"jpeg/testimgfst.jpg", Source::kTestorig, 39.7},
    {"jpeg/testimgfst100.jpg", Source::kTestorig, 40.2},
    {"jpeg/testimgp.jpg", Source::kTestorig, 39.7},
    {"jpeg-gen/ycc444.jpg", Source::kSrcRgb, 45.0},
    {"jpeg-gen/ycc422.jpg", Source::kSrcRgb, 26.1},
    {"jpeg-gen/ycc420.jpg", Source::kSrcRgb, 25.6},
    {"jpeg-gen/ycc440.jpg", Source::kSrcRgb, 34.5},
    {"jpeg-gen/ycc411.jpg", Source::kSrcRgb, 24.8},
    {"jpeg-gen/ycc410.jpg", Source::kSrcRgb, 24.4},
    {"jpeg-gen/progressive-420.jpg", Source::kSrcRgb, 25.6},
    {"jpeg-gen/restart-every-row.jpg", Source::kSrcRgb, 25.6},
    {"jpeg-gen/restart-every-7-mcus.jpg", Source::kSrcRgb, 25.6},
    {"jpeg-gen/baseline-3-scans.jpg", Source::kSrcRgb, 25.6},
    {"jpeg-gen/extended-sof1.jpg", Source::kSrcRgb, 25.6},
    {"jpeg-gen/grey.jpg", Source::kSrcRgbGrey, 48.8},
    {"jpeg-gen/rgb-adobe0.jpg", Source::kSrcRgb, 49.6},
    {"jpeg-gen/rgb-adobe0-ids123.jpg", Source::kSrcRgb, 49.6},
    {"jpeg-gen/rgb-ids-no-adobe.jpg", Source::kSrcRgb, 49.6},
    {"jpeg-gen/rgb-ids-adobe1.jpg", Source::kSrcRgb, 49.6},
    {"jpeg-gen/cmyk-adobe0.jpg", Source::kSrcBands, 58.4},
    {"jpeg-gen/ycck-adobe2.jpg", Source::kSrcBands, 53.5},
};

class PsnrTest : public testing::TestWithParam<PsnrCase> {};

TEST_P(PsnrTest, CloseToItsSource) {
  const PsnrCase& c = GetParam();
  Decoded d = decodeJpeg(fixture(c.file));
  ASSERT_TRUE(d.value.has_value()) << (d.error ? d.error->text : "");
  // The 1 dB of slack leaves room for small differences in rounding between decoders. For
  // ycc420.jpg the listed 25.6 means at least 24.6 must be reached.
  EXPECT_GE(psnr(*d.value, source(c.source)), c.box - 1.0);
}

std::string psnrName(const testing::TestParamInfo<PsnrCase>& info) {
  return plainName(info.param.file);
}

INSTANTIATE_TEST_SUITE_P(Sources, PsnrTest, testing::ValuesIn(kPsnrCases), psnrName);

// The component ids say RGB but the JFIF header says YCbCr, and the header wins. The samples are
// therefore converted although they are RGB already.
TEST(JpegPixels, JfifMarkerRulesOutRgbSoTheColoursComeOutWrong) {
  Decoded d = decodeJpeg(fixture("jpeg-gen/rgb-ids-with-jfif.jpg"));
  ASSERT_TRUE(d.value.has_value());
  // An upper bound on purpose. If the decoder began to honour the ids here, the figure would rise
  // to about the 49.6 of the same image without JFIF, and this would fail.
  EXPECT_LT(psnr(*d.value, source(Source::kSrcRgb)), 12.0);  // listed as 7.9
}

TEST(JpegPixels, GreySamplesAreNearTheirSource) {
  Decoded d = decodeJpeg(fixture("jpeg-gen/grey.jpg"));
  ASSERT_TRUE(d.value.has_value());
  const Gray8& g = std::get<Gray8>(*d.value);
  const Rgb8Image& ref = source(Source::kSrcRgbGrey);
  // The reference repeats each grey value three times, so its vector is three times as long.
  // Stopping on a mismatch keeps the index i * 3 below within the reference.
  ASSERT_EQ(g.pix.size() * 3, ref.rgb.size());
  double total = 0;
  // Compares the stored samples directly, without pixel16, so it also covers the Gray8 vector
  // itself.
  for (std::size_t i = 0; i < g.pix.size(); ++i) total += std::abs(g.pix[i] - ref.rgb[i * 3]);
  // The mean absolute difference, in steps of an 8-bit sample. A constant shift of 2 would fail
  // it.
  EXPECT_LT(total / g.pix.size(), 1.5);
}

TEST(JpegPixels, SameCoefficientsGiveIdenticalPlanes) {
  // Markers, restart intervals, scan order and trailing bytes do not change the samples.
  Decoded base = decodeJpeg(fixture("jpeg-gen/ycc420.jpg"));
  ASSERT_TRUE(base.value.has_value());
  const YCbCr& want = std::get<YCbCr>(*base.value);
  // The planes must be equal byte for byte, not merely close. A difference in a restart or
  // scan-order file therefore points to lost or misplaced coefficients and not to rounding.
  for (const char* file :
       {"jpeg-gen/ycc420-no-jfif.jpg", "jpeg-gen/trailing-bytes-after-eoi.jpg",
        "jpeg-gen/exif-orientation6.jpg", "jpeg-gen/icc-srgb.jpg", "jpeg-gen/icc-7-segments.jpg",
        "jpeg-gen/restart-every-row.jpg", "jpeg-gen/restart-every-7-mcus.jpg",
        "jpeg-gen/baseline-3-scans.jpg", "jpeg-gen/progressive-420.jpg"}) {
    SCOPED_TRACE(file);
    Decoded d = decodeJpeg(fixture(file));
    ASSERT_TRUE(d.value.has_value());
    const YCbCr& got = std::get<YCbCr>(*d.value);
    EXPECT_TRUE(got.y == want.y);
    EXPECT_TRUE(got.cb == want.cb);
    EXPECT_TRUE(got.cr == want.cr);
  }
}

// Takes 8-bit colours and brings the 16-bit channels down to that scale by 257. Alpha is compared
// exactly, since a decoded JPEG is opaque.
void expectRgbNear(Pixel16 p, int r, int g, int b, int tolerance) {
  EXPECT_NEAR(p.r / 257.0, r, tolerance);
  EXPECT_NEAR(p.g / 257.0, g, tolerance);
  EXPECT_NEAR(p.b / 257.0, b, tolerance);
  EXPECT_EQ(p.a, 65535);
}

TEST(JpegPixels, TinyPartialMcuKeepsItsColour) {
  Decoded d = decodeJpeg(fixture("jpeg-gen/tiny-1x1-420.jpg"));
  ASSERT_TRUE(d.value.has_value());
  // With 4:2:0 one MCU covers 16x16 pixels, of which this image keeps one. A wrong crop would give
  // padding or a neighbouring sample here.
  expectRgbNear(pixel16(*d.value, 0, 0), 201, 40, 90, 3);
}

TEST(JpegPixels, CmykBandsHaveTheirColours) {
  for (const char* file : {"jpeg-gen/cmyk-adobe0.jpg", "jpeg-gen/ycck-adobe2.jpg"}) {
    SCOPED_TRACE(file);
    Decoded d = decodeJpeg(fixture(file));
    ASSERT_TRUE(d.value.has_value());
    // The three points lie on row 16 and are 16 pixels apart, so each falls in another colour
    // band. The tolerance of 12 allows for the loss in compression and the conversion from ink to
    // RGB.
    expectRgbNear(pixel16(*d.value, 8, 16), 255, 0, 0, 12);
    expectRgbNear(pixel16(*d.value, 24, 16), 0, 255, 0, 12);
    expectRgbNear(pixel16(*d.value, 40, 16), 0, 0, 255, 12);
  }
  // Red is full magenta and yellow ink once the stored samples are inverted.
  Decoded cmyk = decodeJpeg(fixture("jpeg-gen/cmyk-adobe0.jpg"));
  ASSERT_TRUE(cmyk.value.has_value());
  const CMYK& c = std::get<CMYK>(*cmyk.value);
  // Row 16, column 8 of an image 96 pixels wide, four bytes per pixel in the order C, M, Y, K: the
  // red point used above, at byte 6176.
  const std::uint8_t* red = &c.pix[(16 * 96 + 8) * 4];
  EXPECT_LE(red[0], 8);
  EXPECT_GE(red[1], 247);
  EXPECT_GE(red[2], 247);
  EXPECT_LE(red[3], 8);
  // ImageMagick puts black into K alone.
  Decoded ycck = decodeJpeg(fixture("jpeg-gen/ycck-adobe2.jpg"));
  ASSERT_TRUE(ycck.value.has_value());
  const CMYK& k = std::get<CMYK>(*ycck.value);
  // Row 48, column 0, at byte 18432. The three inks must be near 0 and K near 255. Black mixed
  // from C, M and Y would look alike through pixel16 but fail here.
  const std::uint8_t* black = &k.pix[(48 * 96 + 0) * 4];
  EXPECT_LE(black[0], 8);
  EXPECT_LE(black[1], 8);
  EXPECT_LE(black[2], 8);
  EXPECT_GE(black[3], 247);
}

// ---------------------------------------------------------------------------------------------
// Damaged and edited input.

TEST(JpegInput, EmptyDataEndEarly) {
  Decoded d = decodeJpeg({});
  EXPECT_FALSE(d.value.has_value());
  ASSERT_TRUE(d.error.has_value());
  EXPECT_EQ(d.error->text, kEof);
}

// The first bytes decide the format. A PNG and a PPM are both long enough to hold a SOI marker, so
// the refusal is for their content and not their length.
TEST(JpegInput, DataWithoutSoiAreNoJpeg) {
  for (const char* file : {"pngsuite/basn2c08.png", "jpeg/testorig.ppm"}) {
    SCOPED_TRACE(file);
    Decoded d = decodeJpeg(fixture(file));
    EXPECT_FALSE(d.value.has_value());
    ASSERT_TRUE(d.error.has_value());
    EXPECT_EQ(d.error->text, "invalid JPEG format: missing SOI marker");
  }
  // One wrong first byte is enough to say this is no JPEG, although the data are also too short. A
  // lone 0xFF is still a possible start and is refused as ending early in the test below.
  Decoded one = decodeJpeg(Bytes{0xD8});
  ASSERT_TRUE(one.error.has_value());
  EXPECT_EQ(one.error->text, "invalid JPEG format: missing SOI marker");
}

// Tries each length from 0 to one byte short of the file, where even half an EOI marker must count
// as an early end.
TEST(JpegInput, EveryPrefixIsRefusedAsEndingEarly) {
  for (const char* file : {"jpeg-gen/tiny-1x1-420.jpg", "jpeg-gen/progressive-420.jpg",
                           "jpeg-gen/grey.jpg", "jpeg-gen/cmyk-adobe0.jpg"}) {
    Bytes whole = fixture(file);
    // Shows first that the uncut file decodes. Otherwise the refusals below could come from
    // something else than the cut.
    ASSERT_TRUE(decodeJpeg(whole).value.has_value()) << file;
    for (std::size_t n = 0; n < whole.size(); ++n) {
      // A span on the front of the file, so that thousands of cuts need no copy of the data.
      Decoded d = decodeJpeg(std::span(whole).first(n));
      ASSERT_FALSE(d.value.has_value()) << file << " cut at " << n;
      ASSERT_TRUE(d.error.has_value());
      ASSERT_EQ(d.error->text, kEof) << file << " cut at " << n;
    }
  }
}

// Offset of the first marker FF <marker> among the segments before the first scan (SOS
// itself included).
std::optional<std::size_t> locateMarker(const Bytes& data, std::uint8_t marker) {
  // Skips the SOI, which is two bytes long and has no length field.
  std::size_t pos = 2;
  // Four bytes must be left, because both the marker and the length behind it are read in the
  // body.
  while (pos + 4 <= data.size() && data[pos] == 0xFF) {
    if (data[pos + 1] == marker) return pos;
    // After SOS come entropy-coded data, which have no length to step over, so the walk ends here.
    // The test above comes first, so that a search for SOS itself still succeeds.
    if (data[pos + 1] == 0xDA) break;
    // The length is big-endian and counts its own two bytes but not the marker's two. A length of
    // 00 10 therefore moves the position on by 18.
    pos += 2 + (data[pos + 2] << 8 | data[pos + 3]);
  }
  return std::nullopt;
}

std::size_t findMarker(const Bytes& data, std::uint8_t marker) {
  std::optional<std::size_t> pos = locateMarker(data, marker);
  // Fails the test but does not stop it. The 0 returned points at the SOI, so edits made with it
  // produce a different error from the one expected.
  if (!pos) ADD_FAILURE() << "marker " << int(marker) << " not found";
  return pos.value_or(0);
}

// Replaces the whole segment at `pos` (marker included) by `segment`.
Bytes replaceSegment(const Bytes& data, std::size_t pos, const Bytes& segment) {
  // The same length rule as in locateMarker: two marker bytes plus the big-endian length. The
  // position must therefore be that of a segment with a length field, not of SOI or EOI.
  std::size_t length = 2 + (data[pos + 2] << 8 | data[pos + 3]);
  Bytes out(data.begin(), data.begin() + pos);
  out.insert(out.end(), segment.begin(), segment.end());
  // Continues behind the old segment. An empty `segment` thus removes it, which the tests use to
  // drop SOF and APP0.
  out.insert(out.end(), data.begin() + pos + length, data.end());
  return out;
}

// The segment is given whole, with marker and length, and becomes the first one the decoder meets.
// The segments already in the file follow unchanged.
Bytes insertAfterSoi(const Bytes& data, const Bytes& segment) {
  Bytes out(data.begin(), data.begin() + 2);
  out.insert(out.end(), segment.begin(), segment.end());
  out.insert(out.end(), data.begin() + 2, data.end());
  return out;
}

Bytes withSofMarker(Bytes data, std::uint8_t marker) {
  // Changes only the code byte after the 0xFF and leaves the frame's contents alone. The file must
  // have a baseline frame (0xC0), or findMarker reports a failure.
  data[findMarker(data, 0xC0) + 1] = marker;
  return data;
}

Bytes withSize(Bytes data, int w, int h) {
  std::size_t sof = findMarker(data, 0xC0);
  // In a frame header the marker, the length and the precision take bytes 0 to 4, then come height
  // and width, height first and both big-endian. A height of 1526 is stored as 05 F6. The scan
  // data are not touched, so they no longer fit the frame.
  data[sof + 5] = static_cast<std::uint8_t>(h >> 8);
  data[sof + 6] = static_cast<std::uint8_t>(h);
  data[sof + 7] = static_cast<std::uint8_t>(w >> 8);
  data[sof + 8] = static_cast<std::uint8_t>(w);
  return data;
}

Bytes adobeSegment(std::uint8_t transform) {
  // The length of 14 covers itself, the five letters, the version, two flag words and the
  // transform. With the marker the segment has 16 bytes, and the transform is the last of them, at
  // offset 15.
  return {0xFF, 0xEE, 0, 14, 'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, transform};
}

// With an EOI put right after the cut, the marker walk passes and the library meets the
// missing data itself: it must never hand back a padded image. A progressive file cut just
// before a marker that follows a complete scan is a valid file with fewer scans, so those
// cuts are left out.
TEST(JpegInput, PrefixClosedByEoiIsNeverASuccess) {
  for (const char* file : {"jpeg-gen/tiny-1x1-420.jpg", "jpeg-gen/progressive-420.jpg",
                           "jpeg-gen/rgb-adobe0.jpg", "jpeg-gen/ycck-adobe2.jpg"}) {
    Bytes whole = fixture(file);
    // 0xC2 is the progressive frame marker. Only for such files can an earlier scan end be a valid
    // end of the file.
    bool progressive = locateMarker(whole, 0xC2).has_value();
    std::size_t firstSos = findMarker(whole, 0xDA);
    // Starts at 2 to keep the SOI. It stops before the cut that would remove only the file's own
    // EOI, because adding one back would restore the whole valid file.
    for (std::size_t n = 2; n + 2 < whole.size(); ++n) {
      // Cutting between the 0xFF and the code of a marker leaves a fill byte before the EOI.
      bool atMarker = (whole[n] == 0xFF && whole[n + 1] != 0x00) ||
                      (whole[n - 1] == 0xFF && whole[n] != 0x00 && whole[n] != 0xFF);
      // A cut exactly at the first SOS has no complete scan before it, so it is no boundary in
      // this sense and is still tested.
      bool scanBoundary = n > firstSos && atMarker;
      if (progressive && scanBoundary) continue;
      Bytes cut(whole.begin(), whole.begin() + n);
      cut.push_back(0xFF);
      cut.push_back(0xD9);
      Decoded d = decodeJpeg(cut);
      ASSERT_FALSE(d.value.has_value()) << file << " cut at " << n;
      ASSERT_TRUE(d.error.has_value());
      // Both kinds are right here, depending on the cut: a header segment cut short can have a
      // length that reaches past the added EOI, while a cut scan meets the EOI too early.
      EXPECT_TRUE(startsWith(d.error->text, kInvalid) || d.error->text == kEof)
          << file << " cut at " << n << ": " << d.error->text;
    }
  }
}

struct EditCase {
  const char* name;
  // The whole edited file, not the edit, so the cases do not depend on each other.
  Bytes data;
  const char* error;  // exact text, or a prefix ending in ": "
};

// Starts from three good fixtures and changes one thing in each copy, so that the expected error
// can only come from that change.
std::vector<EditCase> editCases() {
  Bytes grey = fixture("jpeg-gen/grey.jpg");
  Bytes ycc = fixture("jpeg-gen/ycc420.jpg");
  Bytes cmyk = fixture("jpeg-gen/cmyk-adobe0.jpg");
  std::vector<EditCase> cases;
  const char* lossless = "unsupported JPEG feature: lossless mode";
  const char* hierarchical = "unsupported JPEG feature: hierarchical mode";
  const char* arithmetic = "unsupported JPEG feature: arithmetic coding";
  struct Sof {
    std::uint8_t marker;
    const char* error;
  };
  // Only the marker code changes, so the refusal must rest on the code alone. C4, C8 and CC are
  // absent because they are not frame headers: they are the Huffman table, a reserved code and the
  // arithmetic conditioning.
  for (Sof sof : {Sof{0xC3, lossless},
                  {0xC5, hierarchical},
                  {0xC6, hierarchical},
                  {0xC7, hierarchical},
                  {0xC9, arithmetic},
                  {0xCA, arithmetic},
                  {0xCB, arithmetic},
                  {0xCD, hierarchical},
                  {0xCE, hierarchical},
                  {0xCF, hierarchical}}) {
    cases.push_back({"sof", withSofMarker(grey, sof.marker), sof.error});
  }
  // A DHP segment has the layout of a frame header and announces a hierarchical file. The baseline
  // frame that follows it is intact, so the marker alone must cause the refusal.
  cases.push_back({"dhp",
                   insertAfterSoi(grey, {0xFF, 0xDE, 0, 11, 8, 0, 149, 0, 227, 1, 1, 0x11, 0}),
                   hierarchical});
  // Two components: the grey frame with a second component using the same tables.
  cases.push_back(
      {"two components",
       replaceSegment(grey, findMarker(grey, 0xC0),
                      {0xFF, 0xC0, 0, 14, 8, 0, 149, 0, 227, 2, 1, 0x11, 0, 2, 0x11, 0}),
       "unsupported JPEG feature: 2 components"});
  Bytes adobe1 = cmyk;
  // Offset 15 in the Adobe segment is the transform, as laid out in adobeSegment. The value 1
  // stands for YCbCr, which has three components and does not fit four.
  adobe1[findMarker(cmyk, 0xEE) + 15] = 1;
  cases.push_back({"cmyk with adobe transform 1", adobe1,
                   "unsupported JPEG feature: Adobe colour transform 1 with four components"});
  cases.push_back({"bad sampling factor 0",
                   [&] {
                     Bytes b = ycc;
                     // Offset 11 in the frame header is the first component's sampling byte, after
                     // its count at 9 and its id at 10. The high half is horizontal and the low
                     // half vertical, so 0x20 means 2x0, and 0 lies outside the allowed 1 to 4.
                     b[findMarker(ycc, 0xC0) + 11] = 0x20;
                     return b;
                   }(),
                   "invalid JPEG format: bad sampling factors"});
  cases.push_back({"garbage between segments",
                   [&] {
                     Bytes b = ycc;
                     // Put right before the first quantisation table, where a marker must start.
                     // Neither byte is 0xFF, so they cannot pass as fill bytes.
                     b.insert(b.begin() + findMarker(ycc, 0xDB), {0x12, 0x34});
                     return b;
                   }(),
                   "invalid JPEG format: extraneous bytes before marker"});
  // With the frame header removed, the first scan has no components or size to refer to.
  cases.push_back({"no frame", replaceSegment(ycc, findMarker(ycc, 0xC0), {}),
                   "invalid JPEG format: SOS before SOF"});
  cases.push_back({"second soi", insertAfterSoi(ycc, {0xFF, 0xD8}),
                   "invalid JPEG format: unexpected SOI marker"});
  // A length counts its own two bytes, so 2 is the smallest valid value. Accepting 1 would place
  // the next marker inside the length field.
  cases.push_back({"segment length 1", insertAfterSoi(ycc, {0xFF, 0xE1, 0, 1}),
                   "invalid JPEG format: bad marker segment length"});
  cases.push_back({"eoi before any scan", Bytes{0xFF, 0xD8, 0xFF, 0xD9},
                   "invalid JPEG format: missing SOF marker"});
  return cases;
}

TEST(JpegInput, EditedHeadersAreRefused) {
  for (const EditCase& c : editCases()) {
    SCOPED_TRACE(c.name);
    // The data are complete files, so none of them may be reported as ending early. The kind
    // follows from the text through kindOf.
    expectRefused(decodeJpeg(c.data), c.error, kindOf(c.error));
  }
}

TEST(JpegInput, PixelLimitIsCheckedOnTheFrameAlone) {
  Bytes ycc = fixture("jpeg-gen/ycc420.jpg");
  // The scan data still belong to the small 227x149 image, so a decoder that went on to read them
  // would report another error. The exact text shows that the frame's size stopped it first, and
  // that width is named before height.
  Decoded d = decodeJpeg(withSize(ycc, 65535, 1526));  // 100,006,410 pixels
  ASSERT_TRUE(d.error.has_value());
  EXPECT_EQ(d.error->text, "unsupported JPEG feature: image of 65535x1526 pixels is too large");
}

TEST(JpegInput, ZeroSizedFramesOfEveryKindHaveNoPixels) {
  struct Case {
    const char* file;
    Format format;
  };
  // YCbCr is not in this list because the fixture table has zero-width and zero-height files of
  // that format.
  for (Case c : {Case{"jpeg-gen/grey.jpg", Format::kGray8},
                 {"jpeg-gen/rgb-adobe0.jpg", Format::kRGBA8},
                 {"jpeg-gen/cmyk-adobe0.jpg", Format::kCMYK}}) {
    SCOPED_TRACE(c.file);
    // The scan data stay in the file although no pixel needs them, and they must not turn the
    // result into an error.
    Decoded d = decodeJpeg(withSize(fixture(c.file), 0, 5));
    ASSERT_TRUE(d.value.has_value()) << d.error->text;
    EXPECT_EQ(formatOf(*d.value), c.format);
    EXPECT_EQ(width(*d.value), 0);
    EXPECT_EQ(height(*d.value), 5);
    // With width 0 each sample vector must be empty, even though the height is 5.
    expectConsistentSizes(*d.value);
  }
}

TEST(JpegInput, ThreeComponentsWithAnUnknownAdobeTransformAreYCbCr) {
  // Uses the file without JFIF, since a JFIF header would settle YCbCr by itself and the Adobe
  // value would not be tested. Transform 2 belongs to four components, so with three it has no
  // meaning of its own.
  Bytes data = insertAfterSoi(fixture("jpeg-gen/ycc420-no-jfif.jpg"), adobeSegment(2));
  Decoded d = decodeJpeg(data);
  ASSERT_TRUE(d.value.has_value()) << d.error->text;
  ASSERT_TRUE(std::holds_alternative<YCbCr>(*d.value));
  EXPECT_EQ(std::get<YCbCr>(*d.value).ratio, Subsampling::k420);
}

TEST(JpegInput, AdobeTransformZeroWithoutJfifMeansRgb) {
  Bytes data = insertAfterSoi(fixture("jpeg-gen/ycc444.jpg"), adobeSegment(0));
  // The added Adobe segment asks for RGB, but the JFIF header outweighs it. Removing that header
  // in the next step is then the only change between the two results.
  EXPECT_TRUE(std::holds_alternative<YCbCr>(*decodeJpeg(data).value));  // JFIF still there
  // 0xE0 is APP0, the segment that holds the JFIF header. It is searched in `data`, where the
  // inserted Adobe segment has moved it.
  Bytes noJfif = replaceSegment(data, findMarker(data, 0xE0), {});
  Decoded d = decodeJpeg(noJfif);
  ASSERT_TRUE(d.value.has_value());
  EXPECT_TRUE(std::holds_alternative<RGBA8>(*d.value));
}

// Only a whole JFIF header (identifier and the 9 bytes of fixed fields) rules out RGB, as the
// library reads the marker; a segment cut after the identifier is an ordinary APP0.
TEST(JpegInput, OnlyAWholeJfifHeaderRulesOutRgb) {
  Bytes rgb = fixture("jpeg-gen/rgb-ids-no-adobe.jpg");
  struct Case {
    Bytes app0;
    bool rgb;
  };
  // The lengths are 7 (identifier only), 15 (eight bytes of fixed fields) and 16 (all nine). One
  // byte thus makes the difference between RGB and YCbCr in the last two cases.
  const Case cases[] = {
      {{0xFF, 0xE0, 0, 7, 'J', 'F', 'I', 'F', 0}, true},
      {{0xFF, 0xE0, 0, 15, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0}, true},
      {{0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app0.size());
    // The base file has component ids that mean RGB and no Adobe segment, so the inserted APP0 is
    // the only thing that can change the result.
    Decoded d = decodeJpeg(insertAfterSoi(rgb, c.app0));
    ASSERT_TRUE(d.value.has_value()) << d.error->text;
    EXPECT_EQ(std::holds_alternative<RGBA8>(*d.value), c.rgb);
  }
}

// Duplicates the last scan of a progressive file until it has `scans` scans in all.
Bytes withScans(const Bytes& data, int scans) {
  std::size_t lastSos = 0;
  int count = 0;
  for (std::size_t i = 0; i + 1 < data.size(); ++i) {
    // Searching byte by byte also passes through scan data. There a 0xFF is followed by 00 or a
    // restart code, so it cannot look like an SOS.
    if (data[i] == 0xFF && data[i + 1] == 0xDA) {
      lastSos = i;
      ++count;
    }
  }
  // Takes the last two bytes to be the EOI, so the file must have nothing after it.
  std::size_t eoi = data.size() - 2;
  Bytes out(data.begin(), data.begin() + eoi);
  // Each copy runs from the last SOS up to the EOI, so it is a complete scan with its header. If
  // the file already has that many scans, nothing is added.
  for (int k = count; k < scans; ++k)
    out.insert(out.end(), data.begin() + lastSos, data.begin() + eoi);
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

TEST(JpegInput, ProgressiveFileStopsAfterAThousandScans) {
  Bytes progressive = fixture("jpeg-gen/progressive-420.jpg");
  // One scan over the limit. The repeated scans are invalid too, so the exact text shows that the
  // count is judged before their data are decoded.
  Decoded tooMany = decodeJpeg(withScans(progressive, 1001));
  ASSERT_TRUE(tooMany.error.has_value());
  EXPECT_EQ(tooMany.error->text, "unsupported JPEG feature: more than 1000 scans");
  // At the limit the scan count is no reason to refuse; the repeated scan is, as invalid data.
  Decoded atLimit = decodeJpeg(withScans(progressive, 1000));
  ASSERT_TRUE(atLimit.error.has_value());
  EXPECT_TRUE(startsWith(atLimit.error->text, kInvalid)) << atLimit.error->text;
}

TEST(JpegInput, EoiInsideTheScanIsCorruptData) {
  Bytes ycc = fixture("jpeg-gen/ycc420.jpg");
  // The offset lies in the scan data of this fixture and must be chosen anew if the file is ever
  // regenerated. Put into the headers, the cut would test something else.
  Bytes cut(ycc.begin(), ycc.begin() + 3328);
  cut.insert(cut.end(), {0xFF, 0xD9});
  Decoded d = decodeJpeg(cut);
  EXPECT_FALSE(d.value.has_value());
  ASSERT_TRUE(d.error.has_value());
  // The EOI is there, so the data do not end early in the sense of kEof: the scan is broken and
  // the text must say invalid.
  EXPECT_TRUE(startsWith(d.error->text, kInvalid)) << d.error->text;
}

// Data between the scan's last MCU and the EOI is corrupt, whatever the decode path: for heights
// that are no multiple of the iMCU row too, where raw reads pass the last pixel row.
TEST(JpegInput, BytesAfterTheLastMcuAreCorruptData) {
  for (const char* name : {"jpeg-gen/grey.jpg", "jpeg-gen/ycc420.jpg", "jpeg-gen/ycc444.jpg"}) {
    SCOPED_TRACE(name);
    Bytes file = fixture(name);
    ASSERT_GE(file.size(), 2u);
    // Puts 16 bytes just before the EOI, behind the complete scan. The fixtures are 149 pixels
    // high, a multiple of neither 8 nor 16, so the last row of blocks is only partly used in each
    // of them.
    file.insert(file.end() - 2, 16, 0x55);
    Decoded d = decodeJpeg(file);
    EXPECT_FALSE(d.value.has_value());
    ASSERT_TRUE(d.error.has_value());
    // How many of them the library counts depends on how far its bit reader had read ahead.
    EXPECT_TRUE(startsWith(d.error->text, std::string(kInvalid) + "Corrupt JPEG data: "))
        << d.error->text;
    // The count in front of this text varies, so only the fixed part is searched. 0xd9 is the code
    // of the EOI, which shows that the bytes were noticed at the end of the file and not at some
    // earlier marker.
    EXPECT_NE(d.error->text.find("extraneous bytes before marker 0xd9"), std::string::npos)
        << d.error->text;
  }
}

}  // namespace
}  // namespace img
