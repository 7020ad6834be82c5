// Decoding by file name, resampling to the configured size and PNG encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "image/image.hpp"
#include "image/png_encoder.hpp"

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
