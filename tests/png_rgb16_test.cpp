// Tests of the encoder's 16-bit RGB rows from YCbCr: the image model's conversion for every
// sample triple, and its reader's chroma placement for every subsampling.
#include "image/png/png_rgb16.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "image/pixel_rows.hpp"

namespace img::png {
namespace {

std::uint16_t big16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

TEST(YCbCrRgb16Rows, EverySampleTripleConvertsAsTheImageModel) {
  // Row cb of the image for cr holds every luma value with that chroma.
  YCbCr image{256,
              256,
              Subsampling::k444,
              std::vector<std::uint8_t>(256 * 256),
              std::vector<std::uint8_t>(256 * 256),
              std::vector<std::uint8_t>(256 * 256)};
  for (int cb = 0; cb < 256; ++cb)
    for (int y = 0; y < 256; ++y) {
      image.y[cb * 256 + y] = static_cast<std::uint8_t>(y);
      image.cb[cb * 256 + y] = static_cast<std::uint8_t>(cb);
    }
  std::vector<std::uint8_t> row(256 * 6);
  for (int cr = 0; cr < 256; ++cr) {
    std::fill(image.cr.begin(), image.cr.end(), static_cast<std::uint8_t>(cr));
    YCbCrRgb16Rows rows(image);
    for (int cb = 0; cb < 256; ++cb) {
      rows.row(cb, row.data());
      for (int y = 0; y < 256; ++y) {
        Pixel16 want = ycbcrToPixel16(static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(cb),
                                      static_cast<std::uint8_t>(cr));
        const std::uint8_t* got = &row[y * 6];
        ASSERT_EQ(big16(got), want.r) << y << " " << cb << " " << cr;
        ASSERT_EQ(big16(got + 2), want.g) << y << " " << cb << " " << cr;
        ASSERT_EQ(big16(got + 4), want.b) << y << " " << cb << " " << cr;
      }
    }
  }
}

TEST(YCbCrRgb16Rows, EverySubsamplingAndPartialBlockReadsAsTheImageModel) {
  std::mt19937 rng(7);
  for (Subsampling ratio : {Subsampling::k444, Subsampling::k422, Subsampling::k420,
                            Subsampling::k440, Subsampling::k411, Subsampling::k410}) {
    for (int w : {1, 2, 3, 4, 5, 7, 9, 17}) {
      for (int h : {1, 2, 3, 5}) {
        YCbCr image{w, h, ratio, {}, {}, {}};
        auto fill = [&](std::size_t n) {
          std::vector<std::uint8_t> v(n);
          for (auto& b : v) b = static_cast<std::uint8_t>(rng());
          return v;
        };
        image.y = fill(static_cast<std::size_t>(w) * h);
        std::size_t chroma = static_cast<std::size_t>(image.chromaWidth()) * image.chromaHeight();
        image.cb = fill(chroma);
        image.cr = fill(chroma);
        YCbCrRgb16Rows rows(image);
        Image whole = image;
        Rgba16Rows model(whole);
        std::vector<std::uint8_t> got(static_cast<std::size_t>(w) * 6);
        std::vector<std::uint16_t> want(static_cast<std::size_t>(w) * kRgbaChannels);
        for (int y = 0; y < h; ++y) {
          rows.row(y, got.data());
          model.row(y, want.data());
          for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
              ASSERT_EQ(big16(&got[x * 6 + c * 2]), want[x * kRgbaChannels + c])
                  << "ratio " << static_cast<int>(ratio) << " " << w << "x" << h << " at " << x
                  << "," << y << " channel " << c;
        }
      }
    }
  }
}

// The vector code takes eight pixels a step and leaves the rest of a row to the scalar loop: every
// width around those steps, every block shape, samples at and near the clamps' edges.
TEST(YCbCrRgb16Rows, WidestCodeGivesTheScalarBytes) {
  std::mt19937 rng(19);
  const std::uint8_t edges[] = {0, 1, 16, 127, 128, 129, 235, 240, 254, 255};
  std::vector<int> widths{800, 4000};
  for (int w = 1; w <= 41; ++w) widths.push_back(w);
  for (Subsampling ratio : {Subsampling::k444, Subsampling::k422, Subsampling::k420,
                            Subsampling::k440, Subsampling::k411, Subsampling::k410}) {
    for (int w : widths) {
      const int h = 3;
      YCbCr image{w, h, ratio, {}, {}, {}};
      auto fill = [&](std::size_t n) {
        std::vector<std::uint8_t> v(n);
        for (auto& b : v)
          b = rng() % 2 ? edges[rng() % std::size(edges)] : static_cast<std::uint8_t>(rng());
        return v;
      };
      image.y = fill(static_cast<std::size_t>(w) * h);
      std::size_t chroma = static_cast<std::size_t>(image.chromaWidth()) * image.chromaHeight();
      image.cb = fill(chroma);
      image.cr = fill(chroma);
      YCbCrRgb16Rows widest(image), scalar(image, Rgb16Code::kScalar);
      // One guard byte past the row: the vector stores must stay inside it.
      std::vector<std::uint8_t> got(static_cast<std::size_t>(w) * 6 + 1, 0xA5), want(got);
      for (int y = 0; y < h; ++y) {
        widest.row(y, got.data());
        scalar.row(y, want.data());
        ASSERT_EQ(got, want) << "ratio " << static_cast<int>(ratio) << " width " << w << " row "
                             << y;
      }
    }
  }
}

}  // namespace
}  // namespace img::png
