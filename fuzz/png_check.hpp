// The PNG decoder's checks shared by the PNG targets: our decode against libpng's, pixel for
// pixel, and the header pre-read against the decoded size.
#pragma once

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "image/png/png_decoder.hpp"
#include "libpng_reference.hpp"
#include "service/image_operations.hpp"
#include "straight16.hpp"

namespace fuzz {

// Images up to this many pixels are also decoded by libpng and compared.
inline constexpr std::uint64_t kComparedPixels = 1 << 20;

// Straight 16-bit RGBA, the form both decoders' pixels are compared in.
using Straight16 = Rgba16;

// Straight 16-bit RGBA of an image a PNG decoder made; it must keep the decoder's promises.
inline Straight16 straight16(const img::Image& image) {
  std::string fault;
  Straight16 r = ::straight16(image, fault);
  FUZZ_CHECK(fault.empty(), fault);
  return r;
}

inline void expectSame(const Straight16& ours, const Straight16& theirs) {
  FUZZ_CHECK(ours.width == theirs.width && ours.height == theirs.height);
  for (std::size_t i = 0; i < ours.pix.size(); ++i) {
    if (ours.pix[i] != theirs.pix[i]) {
      std::size_t p = i / 4;
      FUZZ_CHECK(false, "pixel (" + std::to_string(p % ours.width) + ", " +
                            std::to_string(p / ours.width) + ") channel " + std::to_string(i % 4) +
                            ": " + std::to_string(ours.pix[i]) + " instead of " +
                            std::to_string(theirs.pix[i]));
    }
  }
}

// The sample vectors have the sizes the image model promises; indices stay in the palette.
inline void expectWellFormed(const img::Image& image) {
  std::size_t n = static_cast<std::size_t>(img::width(image)) * img::height(image);
  std::visit(
      [&](const auto& i) {
        using T = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<T, img::YCbCr>) {
          FUZZ_CHECK(i.y.size() == n);
          std::size_t chroma = static_cast<std::size_t>(i.chromaWidth()) * i.chromaHeight();
          FUZZ_CHECK(i.cb.size() == chroma && i.cr.size() == chroma);
        } else if constexpr (std::is_same_v<T, img::Paletted>) {
          FUZZ_CHECK(i.pix.size() == n);
          FUZZ_CHECK(!i.palette.empty() && i.palette.size() <= 256);
          for (std::uint8_t v : i.pix) FUZZ_CHECK(v < i.palette.size(), "index beyond the palette");
        } else if constexpr (std::is_same_v<T, img::Gray8> || std::is_same_v<T, img::Gray16>) {
          FUZZ_CHECK(i.pix.size() == n);
        } else {
          FUZZ_CHECK(i.pix.size() == 4 * n);
        }
      },
      image);
}

inline bool isPngError(const std::string& text) {
  return startsWith(text, "png: invalid format: ") ||
         startsWith(text, "png: unsupported feature: ") || text == "unexpected EOF";
}

// Decodes with our decoder and checks it against libpng and the header pre-read.
inline void checkPng(std::span<const std::uint8_t> file) {
  img::Decoded ours = img::decodePng(file);
  FUZZ_CHECK(ours.value.has_value() != ours.error.has_value(), "an image or an error, not both");
  if (ours.error) {
    FUZZ_CHECK(isPngError(ours.error->text), ours.error->text);
    return;
  }
  const img::Image& image = *ours.value;
  expectWellFormed(image);
  std::optional<PixelSize> peeked = peekSize(file, "upload.png");
  FUZZ_CHECK(peeked, "no size from the header of a file that decodes");
  FUZZ_CHECK(peeked->width == static_cast<std::uint64_t>(img::width(image)) &&
             peeked->height == static_cast<std::uint64_t>(img::height(image)));
  Straight16 theirs;
  if (libpngDecode(file, theirs, kComparedPixels)) expectSame(straight16(image), theirs);
}

}  // namespace fuzz
