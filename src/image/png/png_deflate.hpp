// The image data's zlib stream at level 6: whole with libdeflate, or in parallel pieces with zlib.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace img::png {

// Each returns one complete zlib stream (header, deflate data, Adler-32) of data[0, size), or
// nullopt when a compressor cannot be set up (out of memory).

// One libdeflate call over the whole buffer.
std::optional<std::vector<std::uint8_t>> zlibWhole(const std::uint8_t* data, std::size_t size);

// zlib over `pieces` consecutive pieces on ComputePool::shared(): every piece but the last ends
// on a sync flush, every piece but the first is primed with the 32 KiB before it, and the raw
// deflate data are joined under one header with the Adler-32s combined.
std::optional<std::vector<std::uint8_t>> zlibSplit(const std::uint8_t* data, std::size_t size,
                                                   std::size_t pieces);

// The number of pieces zlibCompress splits size bytes into with `workers` pool threads; 1 means
// the whole-buffer form.
std::size_t splitPieces(std::size_t size, unsigned workers);

// zlibWhole or zlibSplit, whichever is faster for this size on the shared pool.
std::optional<std::vector<std::uint8_t>> zlibCompress(const std::uint8_t* data, std::size_t size);

}  // namespace img::png
