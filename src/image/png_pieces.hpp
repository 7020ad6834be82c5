// The pieces of image data our encoder writes, told to our decoder: a private ancillary chunk
// ("dfPX", unsafe to copy, so an editor that rewrites the image data drops it) lists where each
// piece of the zlib stream ends, and the decoder inflates the pieces on several threads. Other
// readers skip the chunk as they skip every unknown ancillary one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

class ComputePool;

namespace img::png {

inline constexpr char kPieceChunk[5] = "dfPX";

struct PieceIndex {
  std::uint32_t rawBytes = 0;                // inflated bytes of every piece but the last
  std::vector<std::uint32_t> deflateBytes;  // deflate bytes of every piece but the last
};

// The chunk's body: rawBytes, then each deflateBytes, as PNG four-byte numbers.
std::vector<std::uint8_t> writePieceIndex(const PieceIndex& index);
// None when the body is not a whole index of at least one join.
std::optional<PieceIndex> readPieceIndex(std::span<const std::uint8_t> body);

// Inflates the zlib stream into out[0, outSize) piece by piece, on this thread and on the
// pool's idle ones, checking what a serial inflate checks (the header, every code, the exact
// size, the Adler-32) and that every piece but the last is whole blocks, none final, with no
// reference before its start. True only when out then holds exactly what one serial inflate
// of the whole stream gives; false when anything differs from the index, and the caller then
// inflates serially (out's contents are then unspecified).
bool inflatePieces(std::span<const std::uint8_t> zlib, const PieceIndex& index,
                   std::uint8_t* out, std::size_t outSize, ComputePool& pool);

}  // namespace img::png
