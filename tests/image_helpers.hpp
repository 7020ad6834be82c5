// Builders of test images whose planes follow from their size and subsampling.
#pragma once

#include <cstdint>

#include "image/image.hpp"

namespace test_helpers {

// A w x h YCbCr image at `ratio` whose planes are filled in row order, luma first, then Cb,
// then Cr: sample(plane, x, y) gives each byte, plane 0 to 2, (x, y) within that plane.
template <class Sample>
img::YCbCr ycbcrImage(int w, int h, img::Subsampling ratio, Sample&& sample) {
  img::YCbCr i;
  i.width = w;
  i.height = h;
  i.ratio = ratio;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) i.y.push_back(sample(0, x, y));
  for (int plane : {1, 2}) {
    auto& out = plane == 1 ? i.cb : i.cr;
    for (int y = 0; y < i.chromaHeight(); ++y)
      for (int x = 0; x < i.chromaWidth(); ++x) out.push_back(sample(plane, x, y));
  }
  return i;
}

}  // namespace test_helpers
