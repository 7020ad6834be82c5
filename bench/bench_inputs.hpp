// Synthetic benchmark inputs: a photo-like JPEG and an RGBA PNG with varying alpha.
#pragma once

#include <cstdint>
#include <vector>

#include "image/image.hpp"

namespace bench {

inline constexpr int kPhotoWidth = 4000;
inline constexpr int kPhotoHeight = 3000;
inline constexpr int kPhotoQuality = 90;
inline constexpr int kAlphaWidth = 2000;
inline constexpr int kAlphaHeight = 1500;

// Straight RGBA: smooth gradients and shading, hard-edged shapes, a fine woven texture and
// sensor-like noise, so neither the codecs nor deflate see an unrealistically easy image.
// With varyingAlpha the alpha runs from transparent to opaque with a few flat regions;
// otherwise every alpha is 255. The same size always gives the same pixels.
img::RGBA8 makePhoto(int width, int height, bool varyingAlpha);

// The opaque photo as a baseline JPEG at `quality` with 4:2:0 chroma, through libjpeg.
std::vector<std::uint8_t> makePhotoJpeg(int width, int height, int quality);

// The photo with varying alpha as an 8-bit truecolour-with-alpha PNG, through our encoder.
std::vector<std::uint8_t> makeAlphaPng(int width, int height);

// The opaque photo as an 8-bit RGB PNG written the way other encoders write one: each row with
// the filter of smallest absolute sum, one zlib stream (level 6, default strategy, 32 KiB
// window) cut into 64 KiB IDAT chunks. Not our pieced encoder: a stream with no joins.
std::vector<std::uint8_t> makeForeignRgbPng(int width, int height);

}  // namespace bench
