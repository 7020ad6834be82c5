// Decoding by file name, resampling to the configured size, PNG encoding, the display's streamed
// JPEG encoding, estimates of their cost, and the pooled buffers they reuse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "image/image.hpp"
#include "image/png/png_encoder.hpp"
#include "service/limits.hpp"

namespace img {
class JpegStream;
}

// Picks the decoder by the extension (the second "."-separated piece of imageName, letter case
// counting): "jpg" and "jpeg" for JPEG, "png" for PNG. Any other name gives no image and no error.
img::Decoded dataToImage(std::span<const std::uint8_t> data, std::string_view imageName);

// The width and height in the header of the file the name's extension selects, read without
// decoding; none when there is no such header (the decoder will then refuse the data).
struct PixelSize {
  std::uint64_t width = 0, height = 0;
};
std::optional<PixelSize> peekSize(std::span<const std::uint8_t> data, std::string_view imageName);

// What decoding, converting and encoding an image of this size may hold at once, at 16 bytes a
// pixel (a 16-bit RGBA image and its filtered or converted copy), for the image memory budget.
// Unknown sizes cost nothing: their decoder refuses them before allocating.
std::uint64_t displayWorkBytes(const std::optional<PixelSize>& size);
// An upload also holds what Resize holds: the resampled image and its intermediate.
std::uint64_t uploadWorkBytes(const std::optional<PixelSize>& size);

// Resamples to config.ImgWidth x config.ImgHeigh (a 0 side derived from the other). When the
// size already matches, img itself comes back, moved through unchanged.
img::Image Resize(img::Image img);

// The size rule alone, for a given configured size; false when the result has no pixels.
struct TargetSize {
  std::uint64_t width = 0, height = 0;
  double scaleX = 1, scaleY = 1;  // source pixels per target pixel
};
TargetSize targetSize(std::int64_t imgWidth, std::int64_t imgHeigh, int w, int h);
img::Image resizeTo(img::Image img, std::int64_t imgWidth, std::int64_t imgHeigh);

// Encodes as PNG; on failure the bytes are empty and the error says why.
img::Encoded imageToPNG(const img::Image& img);

// The work a decode of these bytes costs, in pixel passes: pixels x scans for a progressive JPEG
// (each scan passes over the whole image), pixels for the rest; 0 when there is no header.
std::uint64_t decodeWork(std::span<const std::uint8_t> data, std::string_view imageName);
inline bool isCostlyDecode(std::span<const std::uint8_t> data, std::string_view imageName) {
  return decodeWork(data, imageName) > kCostlyWork;
}
// Coding an image for display, by its pixels.
bool isCostlyEncode(const img::Image& image);

// The display's JPEG (quality 75), coded step by step in bands on the compute pool; the sink gets
// the bytes in order during step(). `image` must outlive the encoder's steps.
class DisplayEncoder {
 public:
  using Sink = std::function<void(const std::uint8_t* data, std::size_t size)>;
  DisplayEncoder(const img::Image& image, Sink sink);
  ~DisplayEncoder();
  DisplayEncoder(const DisplayEncoder&) = delete;
  DisplayEncoder& operator=(const DisplayEncoder&) = delete;
  // Codes the next rows; true once the stream has ended (or failed).
  bool step();

 private:
  std::unique_ptr<img::JpegStream> stream_;
};

// Buffers of the image pool: one of at least n bytes for a file read, and images or buffers given
// back, so that the next decode writes into memory already mapped.
std::vector<std::uint8_t> takeBuffer(std::size_t n);
void recycle(std::vector<std::uint8_t>&& buffer);
void recycle(img::Image&& image);
