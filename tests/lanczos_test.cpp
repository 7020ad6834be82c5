// Tests of the Lanczos-3 resampler: reference images, properties over every pixel format.
#include "image/resample/lanczos.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "busy_pool.hpp"
#include "image/resample/lanczos_kernels.hpp"
#include "image/resample/lanczos_weights.hpp"

namespace img {
namespace {

// The process-wide pool, for tests where the number of threads does not matter. Those that compare
// thread counts create pools of their own.
ComputePool& pool() { return ComputePool::shared(); }

// ---- Reference images made by tests/fixtures/make_lanczos_fixture.py.

struct FixtureCase {
  std::string name;
  // Channels is 1 for grey or 3 for RGB; w x h is the source size and tw x th the target size.
  int channels = 0, w = 0, h = 0, tw = 0, th = 0;
  // Samples are stored row by row with the channels interleaved, in 8-bit units. interiorX and
  // interiorY list the target columns and rows that may be compared with Pillow.
  std::vector<int> src, pillow, reference, interiorX, interiorY;
};

// Reads until the line ends or something is not a number, so an empty line gives an empty vector.
std::vector<int> numbers(const std::string& line) {
  std::istringstream in(line);
  std::vector<int> v;
  for (int n; in >> n;) v.push_back(n);
  return v;
}

std::vector<FixtureCase> loadFixture() {
  // A file that cannot be opened gives an empty list and no error. The reference test asserts the
  // number of cases, so it does not pass with nothing compared.
  std::ifstream in(std::string(TESTS_DIR) + "/fixtures/lanczos_fixture.txt");
  std::vector<FixtureCase> cases;
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines and # lines are skipped only between cases. Once a header line is read, the next
    // five lines are taken as data whatever they contain.
    if (line.empty() || line[0] == '#') continue;
    FixtureCase c;
    std::istringstream head(line);
    head >> c.name >> c.channels >> c.w >> c.h >> c.tw >> c.th;
    // The order of these pointers is the order of the lines in the fixture, so the two must change
    // together.
    std::vector<int>* parts[] = {&c.src, &c.pillow, &c.reference, &c.interiorX, &c.interiorY};
    for (std::vector<int>* p : parts) {
      std::getline(in, line);
      *p = numbers(line);
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

// One way of carrying a fixture's 8-bit grey or RGB samples in a pixel format, and of reading a
// result back in 8-bit units.
struct Carrier {
  const char* name;
  bool greyOnly;  // the format holds one channel only
  std::function<Image(const FixtureCase&)> make;
  // Returns a double because a 16-bit result divided by 257 can fall between two 8-bit steps, and
  // the tests measure that distance.
  std::function<double(const Image&, int x, int y, int c)> read;  // c < fixture channels
};

// Here i counts pixels, not samples. A grey fixture answers with its one value for each c, so the
// RGB carriers can take grey fixtures too.
int sample(const FixtureCase& f, int i, int c) {
  return f.src[i * f.channels + (f.channels == 1 ? 0 : c)];
}

// Goes through pixel16(), so it can read any image type. Dividing by 257 gives 8-bit units, as
// 65535 / 257 = 255.
double read16(const Image& r, int x, int y, int c) {
  Pixel16 p = pixel16(r, x, y);
  std::uint16_t v[] = {p.r, p.g, p.b};
  return v[c] / 257.0;
}

template <class Rgba>
Image rgbaOf(const FixtureCase& f, bool premultiplied, int scale) {
  // Alpha is full throughout, so premultiplied and straight images hold the same numbers and only
  // the flag differs. The scale is 1 for 8-bit samples and 257 for 16-bit ones, which turns 255
  // into 65535.
  Rgba r{f.w, f.h, premultiplied, {}};
  for (int i = 0; i < f.w * f.h; ++i) {
    for (int c = 0; c < 3; ++c)
      r.pix.push_back(static_cast<decltype(r.pix[0] + 0)>(sample(f, i, c) * scale));
    r.pix.push_back(static_cast<decltype(r.pix[0] + 0)>(255 * scale));
  }
  return r;
}

// The order matters to the Pillow test, which picks entry 0 for grey and entry 4, premultiplied
// RGBA8, for colour.
std::vector<Carrier> carriers() {
  return {
      {"Gray8", true,
       [](const FixtureCase& f) {
         Gray8 g{f.w, f.h, {}};
         for (int v : f.src) g.pix.push_back(static_cast<std::uint8_t>(v));
         return Image(g);
       },
       [](const Image& r, int x, int y, int) {
         const Gray8& g = std::get<Gray8>(r);
         return double(g.pix[static_cast<std::size_t>(y * g.width + x)]);
       }},
      {"Gray16", true,
       [](const FixtureCase& f) {
         Gray16 g{f.w, f.h, {}};
         for (int v : f.src) g.pix.push_back(static_cast<std::uint16_t>(v * 257));
         return Image(g);
       },
       [](const Image& r, int x, int y, int) {
         const Gray16& g = std::get<Gray16>(r);
         return g.pix[static_cast<std::size_t>(y * g.width + x)] / 257.0;
       }},
      {"YCbCr", true,
       [](const FixtureCase& f) {
         // Grey travels in the luma plane. Both chroma planes hold 128, the neutral value, and the
         // reader looks at luma alone.
         YCbCr i{f.w, f.h, Subsampling::k444, {}, {}, {}};
         for (int v : f.src) i.y.push_back(static_cast<std::uint8_t>(v));
         i.cb.assign(i.y.size(), 128);
         i.cr.assign(i.y.size(), 128);
         return Image(i);
       },
       [](const Image& r, int x, int y, int) {
         const YCbCr& i = std::get<YCbCr>(r);
         return double(i.y[static_cast<std::size_t>(y * i.width + x)]);
       }},
      {"Paletted", true,
       [](const FixtureCase& f) {
         Paletted p{f.w, f.h, {}, {}};
         // Palette entry v is the grey v, so a source sample serves directly as its own index.
         for (int v = 0; v < 256; ++v) {
           auto g = static_cast<std::uint8_t>(v);
           p.palette.push_back({g, g, g, 255});
         }
         for (int v : f.src) p.pix.push_back(static_cast<std::uint8_t>(v));
         return Image(p);
       },
       read16},
      {"RGBA8 premultiplied", false, [](const FixtureCase& f) { return rgbaOf<RGBA8>(f, true, 1); },
       [](const Image& r, int x, int y, int c) {
         const RGBA8& i = std::get<RGBA8>(r);
         return double(i.pix[static_cast<std::size_t>((y * i.width + x) * 4 + c)]);
       }},
      {"RGBA8 straight", false, [](const FixtureCase& f) { return rgbaOf<RGBA8>(f, false, 1); },
       [](const Image& r, int x, int y, int c) {
         const RGBA8& i = std::get<RGBA8>(r);
         return double(i.pix[static_cast<std::size_t>((y * i.width + x) * 4 + c)]);
       }},
      {"RGBA16 premultiplied", false,
       [](const FixtureCase& f) { return rgbaOf<RGBA16>(f, true, 257); }, read16},
      {"RGBA16 straight", false, [](const FixtureCase& f) { return rgbaOf<RGBA16>(f, false, 257); },
       read16},
      {"CMYK", false,
       [](const FixtureCase& f) {
         // With the black ink at 0, an ink amount of 255 - v leaves the colour v, so the fixture's
         // values come back after conversion.
         CMYK k{f.w, f.h, {}};
         for (int i = 0; i < f.w * f.h; ++i) {
           for (int c = 0; c < 3; ++c)
             k.pix.push_back(static_cast<std::uint8_t>(255 - sample(f, i, c)));
           k.pix.push_back(0);
         }
         return Image(k);
       },
       read16},
  };
}

// 8-bit formats keep the reference's 8-bit intermediate; 16-bit ones hold it finer, which moves
// a result by up to about one step.
double tolerance(const Image& result) {
  // Decided by the type of the result, not of the source: paletted and CMYK images hold 8-bit
  // samples but come out as RGBA16, so they get the wider limit.
  return std::holds_alternative<Gray8>(result) || std::holds_alternative<RGBA8>(result) ||
                 std::holds_alternative<YCbCr>(result)
             ? 1.0
             : 1.5;
}

TEST(LanczosReference, EveryFormatMatchesTheDoublePrecisionReferenceOnEveryPixel) {
  std::vector<FixtureCase> cases = loadFixture();
  // Guards the loops below, which would pass without checking anything on an empty list.
  ASSERT_EQ(cases.size(), 5u);
  for (const FixtureCase& f : cases) {
    // The sizes are asserted first because the carriers and the comparison index these vectors by
    // the header's dimensions.
    ASSERT_EQ(f.src.size(), static_cast<std::size_t>(f.w * f.h * f.channels)) << f.name;
    ASSERT_EQ(f.reference.size(), static_cast<std::size_t>(f.tw * f.th * f.channels)) << f.name;
    for (const Carrier& carrier : carriers()) {
      // A format with one channel cannot carry an RGB fixture, while the colour formats also run
      // the grey ones.
      if (carrier.greyOnly && f.channels != 1) continue;
      Image result = resampleLanczos3(carrier.make(f), f.tw, f.th, pool());
      ASSERT_EQ(width(result), f.tw);
      ASSERT_EQ(height(result), f.th);
      // Keeps the largest difference over the image, so a failing format gives one message with
      // its worst error and not one per sample.
      double worst = 0;
      for (int y = 0; y < f.th; ++y)
        for (int x = 0; x < f.tw; ++x)
          for (int c = 0; c < f.channels; ++c)
            worst = std::max(
                worst,
                std::abs(carrier.read(result, x, y, c) -
                         f.reference[static_cast<std::size_t>((y * f.tw + x) * f.channels + c)]));
      EXPECT_LE(worst, tolerance(result)) << f.name << " via " << carrier.name;
    }
  }
}

// Pillow repeats no edge pixel (it cuts the kernel at the border and renormalises), so only the
// pixels whose kernel lies inside the image are comparable.
TEST(LanczosReference, MatchesPillowOnInteriorPixels) {
  for (const FixtureCase& f : loadFixture()) {
    // An empty list would let the loops below run zero times and the test pass without comparing a
    // pixel.
    ASSERT_FALSE(f.interiorX.empty()) << f.name;
    ASSERT_FALSE(f.interiorY.empty()) << f.name;
    const Carrier carrier = carriers()[f.channels == 1 ? 0 : 4];  // Gray8 or RGBA8
    Image result = resampleLanczos3(carrier.make(f), f.tw, f.th, pool());
    for (int y : f.interiorY)
      for (int x : f.interiorX)
        for (int c = 0; c < f.channels; ++c)
          EXPECT_NEAR(carrier.read(result, x, y, c),
                      f.pillow[static_cast<std::size_t>((y * f.tw + x) * f.channels + c)], 1.0)
              << f.name << " at " << x << "," << y << " channel " << c;
  }
}

// ---- Properties across every pixel format.

enum class Format {
  // Failure messages print a format as its number, counted from 0 in this order: 2 is kRgba8 and 6
  // is kYcc444.
  kGray8,
  kGray16,
  kRgba8,
  kRgba8Straight,
  kRgba16,
  kRgba16Straight,
  kYcc444,
  kYcc422,
  kYcc420,
  kYcc440,
  kYcc411,
  kYcc410,
  kCmyk,
  kPaletted
};

// Kept by hand beside the enum: a format that is not added here is left out of the tests that loop
// over this list.
const Format kAllFormats[] = {Format::kGray8,         Format::kGray16,  Format::kRgba8,
                              Format::kRgba8Straight, Format::kRgba16,  Format::kRgba16Straight,
                              Format::kYcc444,        Format::kYcc422,  Format::kYcc420,
                              Format::kYcc440,        Format::kYcc411,  Format::kYcc410,
                              Format::kCmyk,          Format::kPaletted};

// The default stands for kYcc444. makeImage() calls this only for its YCbCr branch, so the other
// formats do not arrive here.
Subsampling ratioOf(Format f) {
  switch (f) {
    case Format::kYcc422:
      return Subsampling::k422;
    case Format::kYcc420:
      return Subsampling::k420;
    case Format::kYcc440:
      return Subsampling::k440;
    case Format::kYcc411:
      return Subsampling::k411;
    case Format::kYcc410:
      return Subsampling::k410;
    default:
      return Subsampling::k444;
  }
}

// An image of format f whose every stored sample comes from next(); alpha samples from
// alpha() (which may also be next).
Image makeImage(Format f, int w, int h, const std::function<int()>& next,
                const std::function<int()>& alpha) {
  const std::size_t n = static_cast<std::size_t>(w) * h;
  auto u8 = [&](const std::function<int()>& g) { return static_cast<std::uint8_t>(g()); };
  // Multiplying by 257 stretches 0..255 over the whole 16-bit range, so 255 becomes exactly 65535
  // and the extremes stay extremes.
  auto u16 = [&](const std::function<int()>& g) { return static_cast<std::uint16_t>(g() * 257); };
  switch (f) {
    case Format::kGray8: {
      Gray8 i{w, h, {}};
      for (std::size_t k = 0; k < n; ++k) i.pix.push_back(u8(next));
      return i;
    }
    case Format::kGray16: {
      Gray16 i{w, h, {}};
      for (std::size_t k = 0; k < n; ++k) i.pix.push_back(u16(next));
      return i;
    }
    case Format::kRgba8:
    case Format::kRgba8Straight: {
      RGBA8 i{w, h, f == Format::kRgba8, {}};
      for (std::size_t k = 0; k < n; ++k) {
        // Alpha is drawn before the colours because a premultiplied colour is computed from it.
        // The order of the draws also fixes which image a seed gives.
        std::uint8_t a = u8(alpha);
        for (int c = 0; c < 3; ++c) {
          std::uint8_t v = u8(next);
          // v * a / 255 cannot exceed a, which keeps the rule that a premultiplied colour is no
          // larger than its alpha. Straight images store v as drawn.
          i.pix.push_back(i.premultiplied ? static_cast<std::uint8_t>(v * a / 255) : v);
        }
        i.pix.push_back(a);
      }
      return i;
    }
    case Format::kRgba16:
    case Format::kRgba16Straight: {
      RGBA16 i{w, h, f == Format::kRgba16, {}};
      for (std::size_t k = 0; k < n; ++k) {
        std::uint16_t a = u16(alpha);
        for (int c = 0; c < 3; ++c) {
          std::uint16_t v = u16(next);
          i.pix.push_back(i.premultiplied ? premultiply16(v, a) : v);
        }
        i.pix.push_back(a);
      }
      return i;
    }
    case Format::kCmyk: {
      CMYK i{w, h, {}};
      for (std::size_t k = 0; k < 4 * n; ++k) i.pix.push_back(u8(next));
      return i;
    }
    case Format::kPaletted: {
      Paletted i{w, h, {}, {}};
      // Initializers in braces are evaluated from left to right, so the four draws fall to red,
      // green, blue and alpha in a defined order and a seed gives the same palette with any
      // compiler.
      for (int k = 0; k < 16; ++k) i.palette.push_back({u8(next), u8(next), u8(next), u8(alpha)});
      // Reduced modulo 16 so that each index refers to one of the 16 entries made above.
      for (std::size_t k = 0; k < n; ++k) i.pix.push_back(static_cast<std::uint8_t>(next() % 16));
      return i;
    }
    default: {
      YCbCr i{w, h, ratioOf(f), {}, {}, {}};
      for (std::size_t k = 0; k < n; ++k) i.y.push_back(u8(next));
      // Chroma planes take their size from the ratio, so they hold fewer samples than luma when
      // subsampled. Cb is filled completely before Cr.
      std::size_t chroma = static_cast<std::size_t>(i.chromaWidth()) * i.chromaHeight();
      for (std::size_t k = 0; k < chroma; ++k) i.cb.push_back(u8(next));
      for (std::size_t k = 0; k < chroma; ++k) i.cr.push_back(u8(next));
      return i;
    }
  }
}

std::function<int()> noise(unsigned seed) {
  // The generator is shared through a pointer, so copies of the returned function continue one
  // sequence. Each call of noise() starts anew, which is why the same seed gives the same image
  // twice.
  auto rng = std::make_shared<std::mt19937>(seed);
  return [rng] { return static_cast<int>((*rng)() % 256); };
}

// Extremes only, so that every kernel's negative lobes overshoot and clamping is exercised.
std::function<int()> blackWhite(unsigned seed) {
  auto rng = std::make_shared<std::mt19937>(seed);
  return [rng] { return (*rng)() % 2 ? 255 : 0; };
}

// Gives the same value on each draw; used for flat images and for full alpha.
std::function<int()> constant(int v) {
  return [v] { return v; };
}

struct Size {
  int w, h;
};

// Reducing, enlarging, one axis of each, unit scale on one axis, and 1-pixel sides.
const std::pair<Size, Size> kSizes[] = {
    {{37, 23}, {8, 5}}, {{13, 9}, {31, 20}}, {{23, 9}, {40, 4}}, {{13, 9}, {13, 4}},
    {{1, 9}, {3, 5}},   {{9, 1}, {4, 3}},    {{1, 1}, {6, 4}},   {{17, 11}, {1, 1}},
    {{64, 3}, {5, 7}},  {{2, 2}, {5, 5}},
};

// Builds the text that identifies a failing combination, such as "format 2, 37x23 -> 8x5".
std::string describe(Format f, Size from, Size to) {
  return "format " + std::to_string(static_cast<int>(f)) + ", " + std::to_string(from.w) + "x" +
         std::to_string(from.h) + " -> " + std::to_string(to.w) + "x" + std::to_string(to.h);
}

// The raw samples of every pixel of the result, for comparing images of one format.
std::vector<int> samples(const Image& image) {
  // YCbCr planes are joined as luma, Cb, Cr; other types give their stored samples, which for a
  // paletted image are indices. The numbers are therefore comparable only between results of the
  // same type.
  std::vector<int> out;
  std::visit(
      [&](const auto& i) {
        using T = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<T, YCbCr>) {
          for (auto* plane : {&i.y, &i.cb, &i.cr})
            out.insert(out.end(), plane->begin(), plane->end());
        } else {
          out.assign(i.pix.begin(), i.pix.end());
        }
      },
      image);
  return out;
}

TEST(LanczosProperties, ResultHasTheTargetSizeAndTheFormatOfTheTable) {
  for (Format f : kAllFormats) {
    for (auto [from, to] : kSizes) {
      // Colour and alpha use different seeds, so the two do not move together.
      Image result =
          resampleLanczos3(makeImage(f, from.w, from.h, noise(1), noise(2)), to.w, to.h, pool());
      SCOPED_TRACE(describe(f, from, to));
      EXPECT_EQ(width(result), to.w);
      EXPECT_EQ(height(result), to.h);
      std::size_t pixels = static_cast<std::size_t>(to.w) * to.h;
      switch (f) {
        case Format::kGray8:
          ASSERT_TRUE(std::holds_alternative<Gray8>(result));
          EXPECT_EQ(std::get<Gray8>(result).pix.size(), pixels);
          break;
        case Format::kGray16:
          ASSERT_TRUE(std::holds_alternative<Gray16>(result));
          EXPECT_EQ(std::get<Gray16>(result).pix.size(), pixels);
          break;
        // Straight input also comes out premultiplied, so callers must not expect the source's
        // alpha form back.
        case Format::kRgba8:
        case Format::kRgba8Straight:
          ASSERT_TRUE(std::holds_alternative<RGBA8>(result));
          EXPECT_TRUE(std::get<RGBA8>(result).premultiplied);
          EXPECT_EQ(std::get<RGBA8>(result).pix.size(), 4 * pixels);
          break;
        // CMYK and paletted sources have no resampled form of their own and come out as
        // premultiplied RGBA16.
        case Format::kRgba16:
        case Format::kRgba16Straight:
        case Format::kCmyk:
        case Format::kPaletted:
          ASSERT_TRUE(std::holds_alternative<RGBA16>(result));
          EXPECT_TRUE(std::get<RGBA16>(result).premultiplied);
          EXPECT_EQ(std::get<RGBA16>(result).pix.size(), 4 * pixels);
          break;
        // The six YCbCr formats land here. The result is 4:4:4 for each source ratio, so all three
        // planes have the full target size.
        default: {
          ASSERT_TRUE(std::holds_alternative<YCbCr>(result));
          const YCbCr& y = std::get<YCbCr>(result);
          EXPECT_EQ(y.ratio, Subsampling::k444);
          EXPECT_EQ(y.y.size(), pixels);
          EXPECT_EQ(y.cb.size(), pixels);
          EXPECT_EQ(y.cr.size(), pixels);
        }
      }
    }
  }
}

TEST(LanczosProperties, ConstantImageStaysExactlyConstant) {
  // Both ends of the range, their neighbours and the middle, where an error of one step or a
  // wrap-around would show.
  const int values[] = {0, 1, 77, 128, 254, 255};
  for (Format f : kAllFormats) {
    for (int v : values) {
      for (auto [from, to] : kSizes) {
        // Alpha other than the colour value, so premultiplication shows.
        Image src = makeImage(f, from.w, from.h, constant(v), constant(255 - v / 2));
        Image result = resampleLanczos3(src, to.w, to.h, pool());
        SCOPED_TRACE(describe(f, from, to) + ", value " + std::to_string(v));
        std::vector<int> s = samples(result);
        // Every pixel (every plane, for YCbCr) repeats the first one.
        const std::size_t stride =
            std::holds_alternative<RGBA8>(result) || std::holds_alternative<RGBA16>(result) ? 4 : 1;
        // Samples in one plane, or in the whole image when channels are interleaved. In the index
        // below, k % stride finds the channel and k / planeSize the plane: for a 5x5 YCbCr result,
        // sample 30 is compared with sample 25, the first of Cb.
        const std::size_t planeSize = static_cast<std::size_t>(to.w) * to.h * stride;
        for (std::size_t k = 0; k < s.size(); ++k)
          ASSERT_EQ(s[k], s[k % stride + (k / planeSize) * planeSize]) << "sample " << k;
        // And that pixel is the source's colour (straight 8-bit premultiplied with rounding of
        // its own).
        Pixel16 want = pixel16(src, 0, 0), got = pixel16(result, 0, 0);
        // Premultiplying straight 8-bit colour rounds to a whole 8-bit step, and one such step is
        // 257 in 16-bit units. The other formats must match exactly.
        int slack = f == Format::kRgba8Straight ? 257 : 0;
        EXPECT_NEAR(got.r, want.r, slack);
        EXPECT_NEAR(got.g, want.g, slack);
        EXPECT_NEAR(got.b, want.b, slack);
        // Alpha is not multiplied by anything, so it is exact even for straight input.
        EXPECT_EQ(got.a, want.a);
      }
    }
  }
}

TEST(LanczosProperties, OpaqueImageStaysExactlyOpaque) {
  for (Format f : kAllFormats) {
    for (auto [from, to] : kSizes) {
      // The colours jump between extremes while alpha is constant, so the ringing of the colours
      // must not reach alpha. A rounding loss of one step would already make the image count as
      // translucent.
      Image result = resampleLanczos3(makeImage(f, from.w, from.h, blackWhite(3), constant(255)),
                                      to.w, to.h, pool());
      EXPECT_TRUE(isOpaque(result)) << describe(f, from, to);
    }
  }
}

TEST(LanczosProperties, OvershootIsClampedToTheSampleRange) {
  // Black and white noise rings far outside 0..255 before clamping; the result must have used
  // both ends of the range, and for 16-bit both ends of 0..65535.
  for (Format f : {Format::kGray8, Format::kGray16, Format::kRgba8, Format::kRgba16}) {
    // Enlarging 40x40 to 97x93 puts many target pixels between a black and a white source pixel,
    // where the kernel's negative lobes push results past the ends.
    Image result =
        resampleLanczos3(makeImage(f, 40, 40, blackWhite(5), constant(255)), 97, 93, pool());
    std::vector<int> s = samples(result);
    int top = f == Format::kGray16 || f == Format::kRgba16 ? 65535 : 255;
    EXPECT_EQ(*std::min_element(s.begin(), s.end()), 0) << static_cast<int>(f);
    EXPECT_EQ(*std::max_element(s.begin(), s.end()), top) << static_cast<int>(f);
  }
}

TEST(LanczosProperties, UnitScaleIsTheIdentity) {
  // At scale 1 each target pixel sits on a source pixel, and the kernel is zero at the other whole
  // distances, so one sample carries all the weight. The list leaves out formats whose result is
  // stored differently from the source, such as straight alpha or subsampled chroma.
  for (Format f :
       {Format::kGray8, Format::kGray16, Format::kRgba8, Format::kRgba16, Format::kYcc444}) {
    Image src = makeImage(f, 19, 6, noise(7), noise(8));
    Image result = resampleLanczos3(src, 19, 6, pool());
    EXPECT_EQ(samples(result), samples(src)) << static_cast<int>(f);
  }
}

TEST(LanczosProperties, OnePixelWideSourceGivesIdenticalColumns) {
  // Every target column reads the same single source column, so all columns equal the
  // 1-pixel-wide result.
  for (Format f : kAllFormats) {
    // One column, but nine different rows, so the vertical pass still has real work while the
    // horizontal one can only repeat.
    Image src = makeImage(f, 1, 9, noise(9), noise(10));
    Image narrow = resampleLanczos3(src, 1, 4, pool());
    Image wide = resampleLanczos3(src, 7, 4, pool());
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 7; ++x) {
        // Compared through pixel16(), which reads each result type the same way, so one check
        // serves all the formats.
        Pixel16 a = pixel16(narrow, 0, y), b = pixel16(wide, x, y);
        ASSERT_TRUE(a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a)
            << static_cast<int>(f) << " at " << x << "," << y;
      }
  }
}

TEST(LanczosProperties, BandsOnManyThreadsGiveTheSameResultAsOne) {
  // Both pools run the same source and the result may not depend on how the rows were divided. The
  // two targets cover a reduction and an enlargement.
  ComputePool one(1), many(8);
  for (Format f : {Format::kYcc420, Format::kRgba8, Format::kGray16, Format::kPaletted}) {
    Image src = makeImage(f, 301, 203, noise(11), noise(12));
    EXPECT_EQ(samples(resampleLanczos3(src, 97, 61, one)),
              samples(resampleLanczos3(src, 97, 61, many)))
        << static_cast<int>(f);
    EXPECT_EQ(samples(resampleLanczos3(src, 640, 450, one)),
              samples(resampleLanczos3(src, 640, 450, many)))
        << static_cast<int>(f);
  }
}

TEST(LanczosProperties, ABusyPoolGivesTheSameResultAsAFreeOne) {
  // With no worker free each pass runs one band a plane on the caller.
  ComputePool many(4);
  for (Format f : {Format::kYcc420, Format::kRgba8, Format::kGray8}) {
    Image src = makeImage(f, 301, 203, noise(13), noise(14));
    // The first run is meant to find free workers, so the pool has to settle before it; the
    // previous round has just used it.
    settleIdle(many);
    std::vector<int> free = samples(resampleLanczos3(src, 640, 450, many));
    std::vector<int> busy;
    {
      // Occupies the pool until the end of this block, so only the second run is affected and the
      // pool is released before the next format.
      BusyPool hold(many);
      busy = samples(resampleLanczos3(src, 640, 450, many));
    }
    EXPECT_EQ(busy, free) << static_cast<int>(f);
  }
}

TEST(LanczosProperties, FusedPassesOnOneThreadGiveTheTwoPassResult) {
  // A pool of one thread runs both passes fused over a ring of rows; a free pool of many runs
  // them one after the other over a whole intermediate image. Cases: reductions whose windows
  // overlap heavily, axes shorter than a window, enlargements, single rows and columns.
  struct Case {
    // Source width and height, then target width and height.
    int w, h, tw, th;
  };
  const Case cases[] = {{301, 203, 97, 61}, {301, 203, 640, 450}, {400, 300, 80, 60},
                        {37, 5, 11, 2},     {9, 40, 3, 1},        {3, 4, 40, 33},
                        {1, 17, 1, 5},      {23, 1, 7, 1},        {64, 64, 64, 20}};
  ComputePool one(1), many(8);
  for (Format f : kAllFormats) {
    for (const Case& c : cases) {
      Image src = makeImage(f, c.w, c.h, noise(21), noise(22));
      // Asserted, because a pool that is still busy would not take the two-pass route and the
      // comparison would no longer be between two different routes.
      ASSERT_TRUE(settleIdle(many));
      EXPECT_EQ(samples(resampleLanczos3(src, c.tw, c.th, one)),
                samples(resampleLanczos3(src, c.tw, c.th, many)))
          << static_cast<int>(f) << " " << c.w << "x" << c.h << " to " << c.tw << "x" << c.th;
    }
  }
}

TEST(LanczosProperties, ExplicitScaleFactorsFollowTheirAxes) {
  // Different factors on the two axes, 40 / 10 = 4 and 30 / 20 = 1.5, so exchanging them would
  // change the result. Leaving the factors out must mean exactly these quotients; below, 1.6 in
  // place of 1.5 alters the vertical axis alone.
  Image src = makeImage(Format::kRgba8, 40, 30, noise(13), constant(255));
  EXPECT_EQ(samples(resampleLanczos3(src, 10, 20, pool())),
            samples(resampleLanczos3(src, 10, 20, 40.0 / 10, 30.0 / 20, pool())));
  // A scale that differs from size / target moves the kernel, so the result changes.
  EXPECT_NE(samples(resampleLanczos3(src, 10, 20, pool())),
            samples(resampleLanczos3(src, 10, 20, 4.0, 1.6, pool())));
}

// ---- Straight alpha.

TEST(LanczosAlpha, TransparentColourDoesNotBleed) {
  // Fully transparent red beside opaque green: read premultiplied, the red is 0 and must stay 0.
  for (bool sixteen : {false, true}) {
    // The fourth number is alpha: the red pixel keeps a full colour value although it is fully
    // transparent.
    const int red[] = {255, 0, 0, 0}, green[] = {0, 255, 0, 255};
    // Builds a 4x3 image whose left two columns are the transparent red and whose right two are
    // the opaque green. The premultiplied version stores zeros on the left, which is what the
    // straight one means once its colour is multiplied by alpha 0.
    auto make = [&](bool premultiplied) -> Image {
      std::vector<int> pix;
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
          for (int c = 0; c < 4; ++c) {
            int v = x < 2 ? red[c] : green[c];
            pix.push_back(premultiplied && x < 2 ? 0 : v);
          }
      if (sixteen) {
        RGBA16 i{4, 3, premultiplied, {}};
        for (int v : pix) i.pix.push_back(static_cast<std::uint16_t>(v * 257));
        return i;
      }
      RGBA8 i{4, 3, premultiplied, {}};
      for (int v : pix) i.pix.push_back(static_cast<std::uint8_t>(v));
      return i;
    };
    // One enlargement and one reduction; in both, the kernel of some target pixels reaches across
    // the border between the halves.
    for (Size to : {Size{9, 5}, Size{3, 2}}) {
      Image straight = resampleLanczos3(make(false), to.w, to.h, pool());
      int greenSeen = 0;
      for (int y = 0; y < to.h; ++y)
        for (int x = 0; x < to.w; ++x) {
          Pixel16 p = pixel16(straight, x, y);
          // Must be exactly 0. If the colours were filtered before being multiplied by alpha, the
          // hidden 255 would leak into pixels near the border.
          EXPECT_EQ(p.r, 0) << sixteen << " at " << x << "," << y;
          greenSeen = std::max<int>(greenSeen, p.g);
        }
      // Without this an entirely black result would satisfy the red check.
      EXPECT_GT(greenSeen, 0);
      EXPECT_EQ(samples(straight), samples(resampleLanczos3(make(true), to.w, to.h, pool())));
    }
  }
}

// ---- YCbCr chroma.

TEST(LanczosChroma, SubsampledChromaIsRepeatedOverItsBlockNotInterpolated) {
  // 2x2 blocks of alternating chroma: at unit scale each target pixel must carry its block's
  // sample unchanged; interpolating the chroma plane would blend neighbouring blocks.
  YCbCr src{8, 6, Subsampling::k420, std::vector<std::uint8_t>(48, 100), {}, {}};
  // An 8x6 image in 4:2:0 has 4x3 = 12 chroma samples. Adding k / 4 shifts each row by one, giving
  // a checkerboard: samples 0 and 4, one above the other, are 0 and 255. Cr differs in each block,
  // so a sample taken from the wrong block shows too.
  for (int k = 0; k < 12; ++k) {
    src.cb.push_back(static_cast<std::uint8_t>((k + k / 4) % 2 ? 255 : 0));
    src.cr.push_back(static_cast<std::uint8_t>(10 * k));
  }
  YCbCr r = std::get<YCbCr>(resampleLanczos3(src, 8, 6, pool()));
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) {
      // Index of the 2x2 block a pixel belongs to, with four blocks a row: pixel (5, 3) is in
      // block 1 * 4 + 2 = 6, whose Cr is 60.
      std::size_t block = static_cast<std::size_t>(y / 2 * 4 + x / 2);
      EXPECT_EQ(r.cb[static_cast<std::size_t>(y * 8 + x)], src.cb[block]) << x << "," << y;
      EXPECT_EQ(r.cr[static_cast<std::size_t>(y * 8 + x)], src.cr[block]) << x << "," << y;
      EXPECT_EQ(r.y[static_cast<std::size_t>(y * 8 + x)], 100);
    }
}

TEST(LanczosChroma, EveryRatioEqualsFilteringTheRepeatedPlane) {
  // Filtering the subsampled plane must give exactly what the 4:4:4 image with chroma repeated
  // over each block gives, partial blocks at the right and bottom included.
  for (Format f :
       {Format::kYcc422, Format::kYcc420, Format::kYcc440, Format::kYcc411, Format::kYcc410}) {
    // 11x7 leaves partial blocks at the edges, 16x8 divides evenly for each ratio, and 3x1 is
    // smaller than some of the blocks.
    for (Size from : {Size{11, 7}, Size{16, 8}, Size{3, 1}}) {
      YCbCr sub = std::get<YCbCr>(makeImage(f, from.w, from.h, blackWhite(14), noise(15)));
      BlockSize b = blockSize(sub.ratio);
      // Luma is copied unchanged, so a difference between the two results can come only from the
      // handling of chroma.
      YCbCr full{from.w, from.h, Subsampling::k444, sub.y, {}, {}};
      for (int y = 0; y < from.h; ++y)
        for (int x = 0; x < from.w; ++x) {
          // The stored sample that covers pixel (x, y). Integer division sends the pixels of a
          // partial block at the edge to its one sample.
          std::size_t c = static_cast<std::size_t>(y / b.h * sub.chromaWidth() + x / b.w);
          full.cb.push_back(sub.cb[c]);
          full.cr.push_back(sub.cr[c]);
        }
      // Enlarges and reduces both axes, and mixes the two: from 11x7, 17x4 stretches the width and
      // shrinks the height, and 2x9 does the opposite.
      for (Size to : {Size{23, 15}, Size{5, 3}, Size{17, 4}, Size{2, 9}}) {
        EXPECT_EQ(samples(resampleLanczos3(sub, to.w, to.h, pool())),
                  samples(resampleLanczos3(full, to.w, to.h, pool())))
            << describe(f, from, to);
      }
    }
  }
}

// ---- Weight tables.

TEST(LanczosWeights, KernelValues) {
  EXPECT_DOUBLE_EQ(lanczos3(0.0), 1.0);
  EXPECT_DOUBLE_EQ(lanczos3(0.00003), 1.0);  // below the sinc threshold
  // Zero in theory, but the sine of a rounded pi is not quite zero, so a tiny difference is
  // allowed.
  EXPECT_NEAR(lanczos3(1.0), 0.0, 1e-15);
  // The definition written out at 0.5: sinc(x) times sinc(x / 3), with pi / 2 and pi / 6 as the
  // arguments of the sines.
  EXPECT_NEAR(lanczos3(0.5), std::sin(M_PI / 2) / (M_PI / 2) * std::sin(M_PI / 6) / (M_PI / 6),
              1e-15);
  EXPECT_NEAR(lanczos3(-1.5), lanczos3(1.5), 1e-15);
  // Between 1 and 2 the kernel is negative; this lobe is the reason that results can overshoot and
  // need clamping.
  EXPECT_LT(lanczos3(1.5), 0.0);
  // The support ends at 3, where the value is exactly 0 with no rounding left over, on both sides.
  // Just inside, it is still positive.
  EXPECT_EQ(lanczos3(3.0), 0.0);
  EXPECT_EQ(lanczos3(-3.0), 0.0);
  EXPECT_GT(lanczos3(2.999), 0.0);
}

TEST(LanczosWeights, FixedWeightsSumToOneAndWindowsStayInside) {
  struct Case {
    // blockDiv is the number of source pixels one stored sample covers, as for subsampled chroma;
    // align is the multiple to which the number of taps is rounded up.
    int src, dst, blockDiv, align;
  } cases[] = {{37, 16, 1, 8}, {9, 20, 1, 4}, {4000, 800, 2, 8},
               {3, 50, 1, 8},  {1, 7, 1, 2},  {11, 5, 4, 4}};
  for (Case c : cases) {
    WeightTable t = buildWeights(c.src, c.dst, double(c.src) / c.dst, c.blockDiv, c.align);
    // Samples actually stored, rounded up: 11 pixels in blocks of 4 are 3 samples. Window
    // positions count these, not pixels.
    int stored = (c.src + c.blockDiv - 1) / c.blockDiv;
    EXPECT_EQ(t.taps % c.align, 0);
    for (int i = 0; i < c.dst; ++i) {
      int sum = 0;
      double fsum = 0;
      for (int k = 0; k < t.taps; ++k) {
        // Weights lie row by row, `taps` to each target sample, so those of sample i start at i *
        // taps.
        sum += t.fixed[static_cast<std::size_t>(i * t.taps + k)];
        fsum += t.weights[static_cast<std::size_t>(i * t.taps + k)];
      }
      // Exact, because a sum off by even one unit would shift the level of a flat area. The float
      // weights carry rounding, so they are held only to a small distance from 1.
      EXPECT_EQ(sum, kWeightOne) << c.src << "->" << c.dst << " at " << i;
      EXPECT_NEAR(fsum, 1.0, 1e-6);
      EXPECT_GE(t.start[static_cast<std::size_t>(i)], 0);
      // When the axis is shorter than the padded window, as with 1 pixel and taps in multiples of
      // 2, the window cannot lie within it and only its start is checked.
      if (stored >= t.taps) {
        EXPECT_LE(t.start[static_cast<std::size_t>(i)] + t.taps, stored);
      }
    }
  }
}

// Windows that repeat (rational scales) share their weights; each row must still be exactly what
// its own window gives: here computed alone for every interior target sample, which the edge
// rule does not fold.
TEST(LanczosWeights, EveryInteriorRowIsItsOwnWindowsWeights) {
  const std::pair<int, int> axes[] = {{4000, 800},  {2000, 800}, {3000, 600}, {1500, 600},
                                      {4000, 1024}, {1000, 999}, {900, 300},  {700, 2100}};
  for (auto axis : axes) {
    const int src = axis.first, dst = axis.second;
    // When reducing, the kernel is widened by the scale so that it covers all the source samples
    // that merge into one; when enlarging it keeps its natural width.
    const double scale = double(src) / dst, stretch = std::max(scale, 1.0);
    WeightTable t = buildWeights(src, dst, scale, 1, 1);
    for (int i = 0; i < dst; ++i) {
      // Pixel centres sit at half positions, hence the two halves. For 4000 to 800 the scale is 5,
      // so sample 100 is centred on 5 * 100.5 - 0.5 = 502 and its window runs from 487 to 517.
      const double centre = scale * (i + 0.5) - 0.5;
      const long long first = static_cast<long long>(std::floor(centre - 3.0 * stretch));
      const long long last = static_cast<long long>(std::ceil(centre + 3.0 * stretch));
      // Windows that leave the image are treated by the edge rule, which this plain computation
      // does not include.
      if (first < 0 || last >= src) continue;
      std::vector<double> w;
      double sum = 0;
      for (long long j = first; j <= last; ++j) {
        w.push_back(lanczos3((static_cast<double>(j) - centre) / stretch));
        sum += w.back();
      }
      std::vector<int> fixed;
      std::size_t biggest = 0;
      int fixedSum = 0;
      for (std::size_t k = 0; k < w.size(); ++k) {
        w[k] /= sum;
        // Weights are divided by their sum in double precision and only then rounded, each by
        // itself, so the rounded values may add up to slightly more or less than kWeightOne.
        fixed.push_back(static_cast<int>(std::lround(w[k] * kWeightOne)));
        fixedSum += fixed[k];
        // Strictly greater, so among equal largest weights the first one is kept. The table must
        // break ties in the same way to match exactly.
        if (fixed[k] > fixed[biggest]) biggest = k;
      }
      // The rounding remainder goes to the largest weight, where it changes the shape of the
      // kernel least, and makes the sum exact.
      fixed[biggest] += kWeightOne - fixedSum;
      // The table's row is that window shifted to start[i], zeros elsewhere.
      const std::size_t row = static_cast<std::size_t>(i) * t.taps;
      const long long start = t.start[static_cast<std::size_t>(i)];
      for (int k = 0; k < t.taps; ++k) {
        const long long j = start + k;
        // All rows have the same number of taps, so a row can be longer than its window or start
        // before it. Taps beyond the window must be exactly zero.
        const bool inside = j >= first && j <= last;
        const std::size_t at = static_cast<std::size_t>(inside ? j - first : 0);
        ASSERT_EQ(t.fixed[row + k], inside ? fixed[at] : 0)
            << src << " -> " << dst << ", sample " << i << ", tap " << k;
        // Compared without tolerance: the stored float has to be the double quotient converted
        // once at the end, not the result of float arithmetic.
        ASSERT_EQ(t.weights[row + k], inside ? static_cast<float>(w[at]) : 0.0f)
            << src << " -> " << dst << ", sample " << i << ", tap " << k;
      }
    }
  }
}

// ---- Kernels: the set this build uses against the scalar set, bit for bit.

// Rows of extreme and random samples, so that clamping and rounding ties both occur.
template <class T>
std::vector<T> kernelRow(std::size_t n, int top, unsigned seed) {
  // About a third of the samples are 0 or top in equal shares and the rest are spread over the
  // range. The seed makes a failing row reproducible.
  std::mt19937 rng(seed);
  std::vector<T> row(n);
  for (T& v : row) v = static_cast<T>(rng() % 3 == 0 ? (rng() % 2 ? top : 0) : rng() % (top + 1));
  return row;
}

// Every vector set this machine can run, each against the scalar one.
std::vector<std::pair<const char*, const LanczosKernels*>> vectorSets() {
  // Starts with the set the library selects here. The others are added by name so that a set that
  // was not selected is compared as well.
  std::vector<std::pair<const char*, const LanczosKernels*>> sets{{"chosen", &lanczosKernels()}};
#if IMG_SSE2
  sets.push_back({"sse2", &kSse2LanczosKernels});
  // Asked at run time because the build can contain AVX2 code that the processor is unable to
  // execute.
  if (hasAvx2()) sets.push_back({"avx2", &kAvx2LanczosKernels});
#endif
  return sets;
}

TEST(LanczosKernels, PremultiplyGivesTheScalarResultForEveryColourAndAlpha) {
  // Every (colour, alpha) pair once per channel, then rows whose lengths leave each tail.
  std::vector<std::uint8_t> in;
  // The low byte of k is the colour and the high byte the alpha, which gives the 65536 pairs. The
  // second and third channel are 255 - c and 7c modulo 256; both also pass through each value once
  // per alpha, in another order.
  for (int k = 0; k < 65536; ++k) {
    const auto c = static_cast<std::uint8_t>(k & 255), a = static_cast<std::uint8_t>(k >> 8);
    in.insert(in.end(),
              {c, static_cast<std::uint8_t>(255 - c), static_cast<std::uint8_t>(c * 7), a});
  }
  for (auto [name, set] : vectorSets()) {
    // The full count runs the main loop, and the small odd ones end in the leftover pixels that do
    // not fill a vector.
    for (int count : {65536, 1, 2, 3, 5, 7}) {
      std::vector<std::uint8_t> fast(static_cast<std::size_t>(count) * kRgbaChannels);
      std::vector<std::uint8_t> plain(fast.size());
      set->premultiply8x4(in.data(), count, fast.data());
      kScalarLanczosKernels.premultiply8x4(in.data(), count, plain.data());
      ASSERT_EQ(fast, plain) << name << ", " << count << " pixels";
    }
  }
  // The scalar form itself: (c a + 127) / 255, alpha kept.
  std::vector<std::uint8_t> out(in.size());
  kScalarLanczosKernels.premultiply8x4(in.data(), 65536, out.data());
  // Adding 127 rounds to nearest: 3 * 128 = 384 gives 511 / 255 = 2, where plain division would
  // give 1. This ties the scalar set, the yardstick for the others, to a formula.
  for (std::size_t i = 0; i < out.size(); i += kRgbaChannels) {
    for (int c = 0; c < 3; ++c)
      ASSERT_EQ(out[i + c], (in[i + c] * in[i + 3] + 127) / 255) << "pixel " << i / 4;
    ASSERT_EQ(out[i + 3], in[i + 3]);
  }
}

TEST(LanczosKernels, VectorAndScalarKernelsGiveIdenticalSamples) {
  for (auto [name, set] : vectorSets()) {
    SCOPED_TRACE(name);
    const LanczosKernels& fast = *set;
    const LanczosKernels& plain = kScalarLanczosKernels;
    // Reducing by integer and odd factors, enlarging, unit scale, and lengths around the vector
    // widths so that every tail runs; every tap count the kernels have a form of their own for
    // (8 to 48) and counts beyond them (80, 120).
    const std::pair<int, int> axes[] = {
        {37, 16}, {9, 20},  {400, 33},   {3, 50},     {64, 64},    {17, 5},   {1, 7},   {250, 13},
        {13, 1},  {31, 31}, {4000, 800}, {1000, 999}, {700, 2100}, {300, 50}, {300, 43}};
    for (auto axis : axes) {
      // Plain variables: clang 14 lets no lambda capture a structured binding.
      const int src = axis.first, dst = axis.second;
      SCOPED_TRACE(std::to_string(src) + " -> " + std::to_string(dst));
      const double scale = double(src) / dst;
      // One and four channels have separate kernels, so each axis runs through both.
      for (int channels : {1, kRgbaChannels}) {
        const bool one = channels == 1;
        // Each kernel needs its number of taps to be a multiple of its own step, so the 8-bit and
        // 16-bit tables are built separately and may differ in taps.
        WeightTable t8 =
            buildWeights(src, dst, scale, 1, one ? kColumnTapAlign8x1 : kColumnTapAlign8x4);
        WeightTable t16 =
            buildWeights(src, dst, scale, 1, one ? kColumnTapAlign16x1 : kColumnTapAlign16x4);
        // A row must be at least as long as a window. For 1 source sample the padded window is
        // longer than the source, and the kernel reads the full window.
        auto padded = [&](const WeightTable& t) {
          return static_cast<std::size_t>(std::max(src, t.taps)) * channels;
        };
        std::vector<std::uint8_t> row8 = kernelRow<std::uint8_t>(padded(t8), 255, 21);
        std::vector<std::uint16_t> row16 = kernelRow<std::uint16_t>(padded(t16), 65535, 22);
        const std::size_t n = static_cast<std::size_t>(dst) * channels;
        std::vector<std::uint8_t> a8(n), b8(n);
        std::vector<std::uint16_t> a16(n), b16(n);
        if (one) {
          fast.horizontal8x1(row8.data(), t8, dst, a8.data());
          plain.horizontal8x1(row8.data(), t8, dst, b8.data());
          fast.horizontal16x1(row16.data(), t16, dst, a16.data());
          plain.horizontal16x1(row16.data(), t16, dst, b16.data());
        } else {
          // The four-channel 8-bit kernel takes its weights in a prepared form. Each set is given
          // the buffer from its own prepare8x4(), so the layout may differ between sets and only
          // the output has to agree.
          std::vector<std::int16_t> fastPrepared = fast.prepare8x4(t8);
          std::vector<std::int16_t> plainPrepared = plain.prepare8x4(t8);
          fast.horizontal8x4(row8.data(), t8, fastPrepared.data(), dst, a8.data());
          plain.horizontal8x4(row8.data(), t8, plainPrepared.data(), dst, b8.data());
          fast.horizontal16x4(row16.data(), t16, dst, a16.data());
          plain.horizontal16x4(row16.data(), t16, dst, b16.data());
        }
        // Equality down to the last bit: with any tolerance, the same image could look different
        // from one machine to another.
        EXPECT_EQ(a8, b8) << "horizontal 8-bit, " << channels << " channels";
        EXPECT_EQ(a16, b16) << "horizontal 16-bit, " << channels << " channels";
      }

      // Vertical: the rows of one window, each as long as a target row of any width.
      WeightTable v8 = buildWeights(src, dst, scale, 1, kRowTapAlign8);
      WeightTable v16 = buildWeights(src, dst, scale, 1, kRowTapAlign16);
      // Row lengths below, at and between multiples of 16, so that runs with and without leftover
      // samples occur.
      for (std::size_t n : {std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{31},
                            std::size_t{32}, std::size_t{77}}) {
        std::vector<std::vector<std::uint8_t>> rows8;
        std::vector<std::vector<std::uint16_t>> rows16;
        std::vector<const std::uint8_t*> p8;
        std::vector<const std::uint16_t*> p16;
        // Makes enough rows for the larger of the two windows, each with its own seed so that
        // exchanged rows would change the result.
        for (int k = 0; k < std::max(v8.taps, v16.taps); ++k) {
          rows8.push_back(kernelRow<std::uint8_t>(n, 255, 30 + k));
          rows16.push_back(kernelRow<std::uint16_t>(n, 65535, 60 + k));
        }
        // The vertical kernels take one pointer per row, so the rows of a window need not lie next
        // to each other in memory.
        for (auto& r : rows8) p8.push_back(r.data());
        for (auto& r : rows16) p16.push_back(r.data());
        // The rows stay the same for each target row y; only the weights change, so every weight
        // row of the table is used.
        for (int y = 0; y < dst; ++y) {
          std::vector<std::uint8_t> a8(n), b8(n);
          std::vector<std::uint16_t> a16(n), b16(n);
          const std::size_t at8 = static_cast<std::size_t>(y) * v8.taps;
          const std::size_t at16 = static_cast<std::size_t>(y) * v16.taps;
          // The 8-bit kernel works with the fixed-point weights and the 16-bit one with the float
          // weights of its own table, each starting at y times that table's taps.
          fast.vertical8(p8.data(), &v8.fixed[at8], v8.taps, n, a8.data());
          plain.vertical8(p8.data(), &v8.fixed[at8], v8.taps, n, b8.data());
          fast.vertical16(p16.data(), &v16.weights[at16], v16.taps, n, a16.data());
          plain.vertical16(p16.data(), &v16.weights[at16], v16.taps, n, b16.data());
          // An ASSERT, since one wrong kernel would otherwise report a failure for each row and
          // length that follows.
          ASSERT_EQ(a8, b8) << "vertical 8-bit, row " << y << ", " << n << " samples";
          ASSERT_EQ(a16, b16) << "vertical 16-bit, row " << y << ", " << n << " samples";
        }
      }
    }
  }
}

}  // namespace
}  // namespace img
