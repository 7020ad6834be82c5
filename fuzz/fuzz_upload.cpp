// The upload chain on small images: decode by name, resize to a configured size, encode as PNG.
// The PNG must read back through libpng with the expected size, colour type, bit depth and
// pixels, and through our decoder as libpng reads it.
#include <algorithm>
#include <cstdlib>

#include "chain_input.hpp"
#include "image/png/png_format.hpp"
#include "png_check.hpp"

namespace {

struct PngLayout {
  int colourType, depth;
};

// The stored file's colour type and depth by the image's format and opacity.
PngLayout expectedLayout(const img::Image& image) {
  bool opaque = img::isOpaque(image);
  if (std::holds_alternative<img::Paletted>(image)) return {3, 8};
  if (std::holds_alternative<img::Gray8>(image)) return {0, 8};
  if (std::holds_alternative<img::Gray16>(image)) return {0, 16};
  if (std::holds_alternative<img::RGBA8>(image)) return {opaque ? 2 : 6, 8};
  return {opaque ? 2 : 6, 16};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<fuzz::ChainInput> in = fuzz::chainInput(data, size);
  if (!in) return 0;
  img::Decoded decoded = dataToImage(in->file, in->name);
  if (!decoded.value) return 0;
  int w = img::width(*decoded.value), h = img::height(*decoded.value);
  TargetSize target = targetSize(in->imgWidth, in->imgHeigh, w, h);
  img::Image resized = resizeTo(*decoded.value, in->imgWidth, in->imgHeigh);
  int rw = img::width(resized), rh = img::height(resized);
  bool hasPixels = target.width > 0 && target.height > 0 && w > 0 && h > 0;
  if (hasPixels)
    FUZZ_CHECK(std::uint64_t(rw) == target.width && std::uint64_t(rh) == target.height);
  fuzz::expectWellFormed(resized);

  img::Encoded png = imageToPNG(resized);
  if (rw == 0 || rh == 0) {
    FUZZ_CHECK(png.value.empty() && png.error);
    FUZZ_CHECK(png.error->text == "png: invalid format: invalid image size: " + std::to_string(rw) +
                                      "x" + std::to_string(rh),
               png.error->text);
    return 0;
  }
  FUZZ_CHECK(!png.error, png.error->text);
  PngLayout want = expectedLayout(resized);
  FUZZ_CHECK(png.value.size() > 33 && std::equal(img::png::kSignature.begin(),
                                                 img::png::kSignature.end(), png.value.begin()));
  FUZZ_CHECK(
      png.value[24] == want.depth && png.value[25] == want.colourType,
      "colour type " + std::to_string(png.value[25]) + " depth " + std::to_string(png.value[24]));

  fuzz::Straight16 read;
  FUZZ_CHECK(libpngDecode(png.value, read, fuzz::kComparedPixels), "libpng refuses our PNG");
  FUZZ_CHECK(read.width == rw && read.height == rh);
  // Premultiplied colour comes back within the rounding of one sample of the stored depth.
  const int tolerance = want.depth == 8 ? 257 : 2;
  for (int y = 0; y < rh; ++y) {
    for (int x = 0; x < rw; ++x) {
      img::Pixel16 p = img::pixel16(resized, x, y);
      const std::uint16_t* s = &read.pix[(std::size_t(y) * rw + x) * 4];
      std::string where = " at (" + std::to_string(x) + ", " + std::to_string(y) + ")";
      FUZZ_CHECK(s[3] == p.a, "alpha" + where);
      const std::uint16_t want3[] = {p.r, p.g, p.b};
      for (int c = 0; c < 3; ++c) {
        if (p.a == 65535) {
          FUZZ_CHECK(s[c] == want3[c], "colour" + where);
        } else if (p.a != 0) {
          // The resampler's overshoot can leave premultiplied colour above alpha; straight
          // colour saturates there, so such a sample comes back as the alpha.
          int want = std::min(want3[c], p.a);
          int back = img::premultiply16(s[c], s[3]);
          FUZZ_CHECK(std::abs(back - want) <= tolerance, "colour with alpha" + where + ": " +
                                                             std::to_string(back) + " for " +
                                                             std::to_string(want));
        }
      }
    }
  }
  fuzz::checkPng(png.value);
  return 0;
}
