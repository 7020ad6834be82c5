// Image sizes, chroma blocks, single-pixel reads and the opacity check of the image model.
#include "image/image.hpp"

#include <iterator>

#include "image/pixel_rows.hpp"

namespace img {

// Answers size, pixel and opacity questions for any image format, mostly by visiting the variant.
// The chroma plane sizes of YCbCr derive from the block size of its ratio.
BlockSize blockSize(Subsampling s) {
  // In the order of Subsampling: 4:4:4, 4:2:2, 4:2:0, 4:4:0, 4:1:1, 4:1:0.
  constexpr BlockSize kBlocks[] = {{1, 1}, {2, 1}, {2, 2}, {1, 2}, {4, 1}, {4, 2}};
  const auto k = static_cast<std::size_t>(s);
  // A value outside the enum falls back to 1x1 blocks, which also keeps the divisors below from
  // being zero.
  return k < std::size(kBlocks) ? kBlocks[k] : BlockSize{1, 1};
}

int YCbCr::chromaWidth() const {
  int bw = blockSize(ratio).w;
  // Rounds up so that a partial block counts: width 5 with blocks 2 wide gives 3.
  return (width + bw - 1) / bw;
}

int YCbCr::chromaHeight() const {
  int bh = blockSize(ratio).h;
  return (height + bh - 1) / bh;
}

int width(const Image& image) {
  return std::visit([](const auto& i) { return i.width; }, image);
}

int height(const Image& image) {
  return std::visit([](const auto& i) { return i.height; }, image);
}

Pixel16 pixel16(const Image& image, int x, int y) {
  std::uint16_t v[kRgbaChannels];
  // Reads a run of one pixel; the row comes before the column here.
  Rgba16Rows(image).read(y, x, 1, v);
  return {v[0], v[1], v[2], v[3]};
}

namespace {

constexpr std::size_t kAlpha = 3;  // alpha's place in an RGBA pixel
constexpr std::uint8_t kMax8 = 255;

struct OpacityCheck {
  bool operator()(const RGBA8& i) const {
    for (std::size_t k = kAlpha; k < i.pix.size(); k += kRgbaChannels)
      if (i.pix[k] != kMax8) return false;
    return true;
  }
  bool operator()(const RGBA16& i) const {
    for (std::size_t k = kAlpha; k < i.pix.size(); k += kRgbaChannels)
      if (i.pix[k] != kMax16) return false;
    return true;
  }
  bool operator()(const Paletted& i) const {
    // Only entries that some pixel uses count, so an unused transparent colour leaves the image
    // opaque.
    std::array<bool, kPaletteSize> used{};
    for (std::uint8_t index : i.pix) used[index] = true;
    for (std::size_t k = 0; k < kPaletteSize; ++k)
      if (used[k] && k < i.palette.size() && i.palette[k].a != kMax8) return false;
    return true;
  }
  // Catches the formats without their own overload. A new format with alpha needs one, or it would
  // be reported as opaque.
  template <class Other>
  bool operator()(const Other&) const {
    return true;
  }
};

}  // namespace

bool isOpaque(const Image& image) { return std::visit(OpacityCheck{}, image); }

}  // namespace img
