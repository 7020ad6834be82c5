// PNG encoding of an image into memory.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.hpp"

class ComputePool;
#include "image/image.hpp"

namespace img {

// The bytes written and the failure, if any; a failed size check writes nothing.
using Encoded = Result<std::vector<std::uint8_t>>;

// Encodes the image as a complete PNG file: colour type and bit depth by pixel format and
// opacity, straight alpha, no interlacing, only IHDR, PLTE, tRNS, IDAT and IEND, each row with
// the filter of smallest absolute sum (paletted rows unfiltered), one zlib stream at level 6.
// Keeps no state between calls and may be called from several threads at once; it spreads its
// work over ComputePool::shared().
Encoded encodePng(const Image& image);

// The same bytes, made on this thread and on those of `pool` that are idle when the call
// starts; a null pool keeps the work on this thread.
Encoded encodePng(const Image& image, ComputePool* pool);

}  // namespace img
