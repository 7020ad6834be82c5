// Tests of the unfilter kernels: the scalar set against the standard's formulas, and the set
// this build uses against the scalar set, byte for byte.
#include "image/png/png_unfilter.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace img::png {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The standard's reconstruction, byte by byte, with a, b and c read as zero outside the row.
Bytes reference(int bpp, int filter, const Bytes& filtered, const Bytes* above) {
  Bytes out(filtered.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    int a = i >= static_cast<std::size_t>(bpp) ? out[i - bpp] : 0;
    int b = above ? (*above)[i] : 0;
    int c = above && i >= static_cast<std::size_t>(bpp) ? (*above)[i - bpp] : 0;
    int pred = 0;
    switch (filter) {
      case 1:
        pred = a;
        break;
      case 2:
        pred = b;
        break;
      case 3:
        pred = (a + b) / 2;
        break;
      case 4: {
        int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        break;
      }
      default:
        break;
    }
    out[i] = static_cast<std::uint8_t>(filtered[i] + pred);
  }
  return out;
}

// Rows that reach every branch of Paeth: random bytes, runs of equal bytes (ties), extremes.
Bytes testRow(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) {
    switch (rng() % 4) {
      case 0:
        v[i] = static_cast<std::uint8_t>(rng());
        break;
      case 1:
        v[i] = i > 0 ? v[i - 1] : 0;
        break;
      case 2:
        v[i] = rng() % 2 ? 0 : 255;
        break;
      default:
        v[i] = static_cast<std::uint8_t>(128 + rng() % 3);
        break;
    }
  }
  return v;
}

TEST(PngUnfilter, BothSetsMatchTheStandardForEveryFilterAndPixelSize) {
  const UnfilterKernels* sets[] = {&kScalarUnfilterKernels, &unfilterKernels()};
  const char* names[] = {"scalar", "this build's"};
  unsigned seed = 1;
  for (int bpp : {1, 2, 3, 4, 6, 8}) {
    for (std::size_t pixels : {1u, 2u, 3u, 5u, 16u, 17u, 333u}) {
      std::size_t n = pixels * static_cast<std::size_t>(bpp);
      for (int filter = 0; filter <= 4; ++filter) {
        for (bool first : {true, false}) {
          Bytes filtered = testRow(n, seed++);
          Bytes above = testRow(n, seed++);
          Bytes want = reference(bpp, filter, filtered, first ? nullptr : &above);
          for (int s = 0; s < 2; ++s) {
            Bytes row = filtered;
            sets[s]->row(bpp, filter, row.data(), first ? nullptr : above.data(), n);
            ASSERT_EQ(row, want) << names[s] << " bpp " << bpp << " filter " << filter
                                 << " pixels " << pixels << (first ? " first row" : "");
          }
        }
      }
    }
  }
}

// Bytes after the row are never written, whatever the set.
TEST(PngUnfilter, WritesOnlyTheRow) {
  const UnfilterKernels* sets[] = {&kScalarUnfilterKernels, &unfilterKernels()};
  for (const UnfilterKernels* set : sets) {
    for (int bpp : {3, 4, 6, 8}) {
      for (int filter = 1; filter <= 4; ++filter) {
        std::size_t n = 7 * static_cast<std::size_t>(bpp);
        Bytes row = testRow(n + 16, 77);
        Bytes above = testRow(n + 16, 78);
        Bytes tail(row.begin() + static_cast<std::ptrdiff_t>(n), row.end());
        set->row(bpp, filter, row.data(), above.data(), n);
        EXPECT_EQ(Bytes(row.begin() + static_cast<std::ptrdiff_t>(n), row.end()), tail)
            << "bpp " << bpp << " filter " << filter;
      }
    }
  }
}

}  // namespace
}  // namespace img::png
