// The input of the chain targets: a byte choosing the file name's extension and the configured
// size, then the file. Only small images are taken through the chains.
#pragma once

#include <optional>
#include <string>

#include "fuzz_check.hpp"
#include "service/image_operations.hpp"

namespace fuzz {

inline constexpr std::uint64_t kChainPixels = 1 << 16;

struct ChainInput {
  std::string name;
  std::int64_t imgWidth = 0, imgHeigh = 0;
  std::span<const std::uint8_t> file;
};

// None for inputs too short or images too large for the chains.
inline std::optional<ChainInput> chainInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return std::nullopt;
  ChainInput in;
  in.name = data[0] & 1 ? "upload.png" : "upload.jpg";
  // Sizes 0..63 on each side; 0 derives that side, both 0 keep the image's own size.
  in.imgWidth = data[1] & 63;
  in.imgHeigh = data[2] & 63;
  in.file = bytes(data + 3, size - 3);
  std::optional<PixelSize> size0 = peekSize(in.file, in.name);
  if (!size0 || size0->width * size0->height > kChainPixels || size0->width > 4096 ||
      size0->height > 4096)
    return std::nullopt;
  return in;
}

}  // namespace fuzz
