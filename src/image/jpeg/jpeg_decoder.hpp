// JPEG decoding over libjpeg-turbo into the image model.
#pragma once

#include <cstdint>
#include <span>

#include "base/compute_pool.hpp"
#include "image/image.hpp"

namespace img {

// Decodes a whole JPEG file: one component gives Gray8, three give YCbCr at the file's own
// chroma subsampling (or opaque premultiplied RGBA8 when the file is marked as RGB), four
// with an Adobe marker give CMYK. Lossless, hierarchical and arithmetic-coded files, other
// precisions than 8 bits and unusual sampling factors are refused; any corruption the library
// notices fails the decode. Bytes after the first EOI are ignored. Safe to call concurrently.
// Large single-scan sequential files are decoded in bands on the shared compute pool when it has
// two threads or more; the samples are the same as a serial decode's, whatever the number.
Decoded decodeJpeg(std::span<const std::uint8_t> data);

// The same on the given pool (a pool of one thread decodes serially). bands, when given, gets
// the number of bands decoded apart: 0 when the file was decoded whole.
Decoded decodeJpeg(std::span<const std::uint8_t> data, ComputePool& pool, int* bands = nullptr);

}  // namespace img
