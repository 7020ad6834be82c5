// The image operations of uploads and display.
#include "service/image_operations.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/compute_pool.hpp"
#include "image/buffer_pool.hpp"
#include "image/jpeg/jpeg_decoder.hpp"
#include "image/jpeg/jpeg_encoder.hpp"
#include "image/jpeg/jpeg_markers.hpp"
#include "image/png/png_decoder.hpp"
#include "image/resample/lanczos.hpp"
#include "service/limits.hpp"
#include "service/read_config.hpp"

namespace {

enum class Format { kNone, kJpeg, kPng };

// The extension is the text between the first and the second "."; letter case counts.
Format formatOf(std::string_view imageName) {
  std::size_t first = imageName.find('.');
  if (first == std::string_view::npos) return Format::kNone;
  std::string_view extension = imageName.substr(first + 1);
  extension = extension.substr(0, extension.find('.'));
  if (extension == "jpg" || extension == "jpeg") return Format::kJpeg;
  if (extension == "png") return Format::kPng;
  return Format::kNone;
}

}  // namespace

img::Decoded dataToImage(std::span<const std::uint8_t> data, std::string_view imageName) {
  switch (formatOf(imageName)) {
    case Format::kJpeg:
      return img::decodeJpeg(data);
    case Format::kPng:
      return img::decodePng(data);
    case Format::kNone:
      return {};
  }
  return {};
}

std::optional<PixelSize> peekSize(std::span<const std::uint8_t> data, std::string_view imageName) {
  switch (formatOf(imageName)) {
    case Format::kJpeg: {
      // The frame header is all the size needs; the decoder walks the rest of the file once.
      img::jpeg::MarkerLayout layout;
      if (img::jpeg::scanMarkers(data, layout, img::jpeg::Walk::kToFrame)) return std::nullopt;
      return PixelSize{static_cast<std::uint64_t>(layout.width),
                       static_cast<std::uint64_t>(layout.height)};
    }
    case Format::kPng: {
      std::optional<img::PngSize> size = img::peekPngSize(data);
      if (!size) return std::nullopt;
      return PixelSize{size->width, size->height};
    }
    case Format::kNone:
      return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// floor(0.7 + v) as an unsigned 64-bit side; values beyond its range saturate.
std::uint64_t derivedSide(double v) {
  double side = std::floor(0.7 + v);
  if (!(side >= 0)) return 0;
  if (side >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(side);
}

}  // namespace

TargetSize targetSize(std::int64_t imgWidth, std::int64_t imgHeigh, int w, int h) {
  auto W = static_cast<std::uint64_t>(imgWidth);
  auto H = static_cast<std::uint64_t>(imgHeigh);
  double sx = 1, sy = 1;
  if (W > 0 && H > 0) {
    sx = w / static_cast<double>(W);
    sy = h / static_cast<double>(H);
  } else if (W > 0) {
    sx = w / static_cast<double>(W);
    sy = sx;
  } else if (H > 0) {
    sy = h / static_cast<double>(H);
    sx = sy;
  }
  if (W == 0) W = derivedSide(w / sx);
  if (H == 0) H = derivedSide(h / sy);
  return {W, H, sx, sy};
}

namespace {

// The pixel format a resampled image of this source gets, with the given size and no pixels.
img::Image emptyResult(const img::Image& source, int w, int h) {
  if (std::holds_alternative<img::Gray8>(source)) return img::Gray8{w, h, {}};
  if (std::holds_alternative<img::Gray16>(source)) return img::Gray16{w, h, {}};
  if (std::holds_alternative<img::RGBA8>(source)) return img::RGBA8{w, h, true, {}};
  if (std::holds_alternative<img::YCbCr>(source))
    return img::YCbCr{w, h, img::Subsampling::k444, {}, {}, {}};
  return img::RGBA16{w, h, true, {}};
}

}  // namespace

img::Image resizeTo(img::Image image, std::int64_t imgWidth, std::int64_t imgHeigh) {
  int w = img::width(image), h = img::height(image);
  TargetSize target = targetSize(imgWidth, imgHeigh, w, h);
  if (target.width == static_cast<std::uint64_t>(w) &&
      target.height == static_cast<std::uint64_t>(h))
    return image;
  // A negative configured side, a target or intermediate beyond the pixel limit, or a source
  // without pixels has no sound result: a new image without pixels, which encoding refuses.
  bool negative = imgWidth < 0 || imgHeigh < 0;
  bool tooLarge = target.width > img::kMaxPixels || target.height > img::kMaxPixels ||
                  target.width * target.height > img::kMaxPixels ||
                  target.width * static_cast<std::uint64_t>(h) > img::kMaxPixels;
  if (negative || tooLarge) return emptyResult(image, 0, 0);
  int W = static_cast<int>(target.width), H = static_cast<int>(target.height);
  if (W == 0 || H == 0) return emptyResult(image, W, H);
  if (w == 0 || h == 0) return emptyResult(image, 0, 0);  // nothing to weigh
  img::Image resized =
      img::resampleLanczos3(image, W, H, target.scaleX, target.scaleY, ComputePool::shared());
  img::BufferPool::shared().give(std::move(image));  // the next decode writes into it
  return resized;
}

std::uint64_t displayWorkBytes(const std::optional<PixelSize>& size) {
  return size ? img::clampedPixels(size->width, size->height) * kWorkBytesPerPixel : 0;
}

std::uint64_t uploadWorkBytes(const std::optional<PixelSize>& size) {
  if (!size || size->width > INT32_MAX || size->height > INT32_MAX) return displayWorkBytes(size);
  TargetSize target = targetSize(config.ImgWidth, config.ImgHeigh, static_cast<int>(size->width),
                                 static_cast<int>(size->height));
  return displayWorkBytes(size) +
         img::resampleHeldPixels(size->height, target.width, target.height) * kWorkBytesPerPixel;
}

img::Image Resize(img::Image image) {
  return resizeTo(std::move(image), config.ImgWidth, config.ImgHeigh);
}

img::Encoded imageToPNG(const img::Image& image) { return img::encodePng(image); }

std::uint64_t decodeWork(std::span<const std::uint8_t> data, std::string_view imageName) {
  if (formatOf(imageName) == Format::kJpeg) {
    // Only a progressive file needs the walk over all of its scans to count them.
    img::jpeg::MarkerLayout layout;
    if (img::jpeg::scanMarkers(data, layout, img::jpeg::Walk::kToFrame)) return 0;
    std::uint64_t pixels = img::clampedPixels(static_cast<std::uint64_t>(layout.width),
                                              static_cast<std::uint64_t>(layout.height));
    bool progressive = layout.sofMarker == 0xC2 || layout.sofMarker == 0xC6 ||
                       layout.sofMarker == 0xCA || layout.sofMarker == 0xCE;
    if (!progressive) return pixels;
    if (img::jpeg::scanMarkers(data, layout)) return pixels;  // the decoder will refuse it
    return pixels * std::max(1, layout.scanCount);
  }
  std::optional<PixelSize> size = peekSize(data, imageName);
  return size ? img::clampedPixels(size->width, size->height) : 0;
}

bool isCostlyEncode(const img::Image& image) {
  return static_cast<std::uint64_t>(img::width(image)) * static_cast<std::uint64_t>(img::height(image)) >
         kCostlyWork;
}

namespace {
// Rows coded per step: in bands across the pool, whose bytes go out as they are done.
constexpr int kDisplayRowsPerStep = 4096;
}  // namespace

DisplayEncoder::DisplayEncoder(const img::Image& image, Sink sink)
    : stream_(std::make_unique<img::JpegStream>(image, std::move(sink),
                                                img::JpegWorkers{&ComputePool::shared()})) {}

DisplayEncoder::~DisplayEncoder() = default;

bool DisplayEncoder::step() { return stream_->step(kDisplayRowsPerStep); }

std::vector<std::uint8_t> takeBuffer(std::size_t n) { return img::BufferPool::shared().take(n); }
void recycle(std::vector<std::uint8_t>&& buffer) {
  img::BufferPool::shared().give(std::move(buffer));
}
void recycle(img::Image&& image) { img::BufferPool::shared().give(std::move(image)); }
