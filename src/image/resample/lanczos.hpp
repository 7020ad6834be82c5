// The separable Lanczos-3 resampler that makes a new image of a given size.
#pragma once

#include <cstdint>

#include "base/compute_pool.hpp"
#include "image/image.hpp"
#include "image/limits.hpp"

namespace img {

// A new image of targetWidth x targetHeight (both > 0; the caller handles 0 and size limits),
// made from src (at least one pixel) by the separable Lanczos-3 filter: rows first, then
// columns, with the intermediate held in the result's pixel format. Result formats: RGBA8 ->
// premultiplied RGBA8, RGBA16 -> premultiplied RGBA16, Gray8 -> Gray8, Gray16 -> Gray16,
// YCbCr (any ratio) -> YCbCr 4:4:4, CMYK and Paletted -> premultiplied RGBA16. Both passes run
// in bands of output rows on pool; the call returns when the image is complete.
Image resampleLanczos3(const Image& src, int targetWidth, int targetHeight, ComputePool& pool);

// The same with explicit scale factors (source pixels per target pixel) along x and y, for a
// caller whose scale differs from srcSize / targetSize, e.g. when one side is derived from the
// other by the aspect ratio.
Image resampleLanczos3(const Image& src, int targetWidth, int targetHeight, double scaleX,
                       double scaleY, ComputePool& pool);

// The pixels a resampling to targetWidth x targetHeight holds besides its source: the result and
// the rows-first intermediate (targetWidth x sourceHeight). Sides are clamped to kMaxPixels.
std::uint64_t resampleHeldPixels(std::uint64_t sourceHeight, std::uint64_t targetWidth,
                                 std::uint64_t targetHeight);

}  // namespace img
