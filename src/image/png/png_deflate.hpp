// The image data's zlib stream at level 6, compressed in row-aligned pieces that join into one
// stream, on as many threads as are idle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class ComputePool;

namespace img::png {

// Writes rows [y0, y1), each `stride` bytes, one after another from out.
using RowFiller = std::function<void(std::size_t y0, std::size_t y1, std::uint8_t* out)>;

// Rows per piece for rows of `stride` bytes: a function of the stride alone, so the stream
// does not depend on how many threads made it.
std::size_t rowsPerPiece(std::size_t stride);

// A zlib stream as the parts it was made in, in order: the two header bytes, each piece, the
// Adler-32. Each part carries the CRC-32 of its bytes, worked out where the piece was made, so
// that a writer can frame the stream into chunks with one copy and no pass of its own. The parts
// lie in one buffer, in slots of their own, so that the threads making them write to distinct
// cache lines and freeing them is one call.
struct ZlibParts {
  struct Part {
    const std::uint8_t* data = nullptr;  // into buffer
    std::size_t size = 0;
    std::uint32_t crc = 0;  // CRC-32 of data[0, size)
  };
  std::unique_ptr<std::uint8_t[]> buffer;
  std::vector<Part> parts;

  std::size_t size() const;
  // The stream in one buffer.
  std::vector<std::uint8_t> joined() const;
};

// One zlib stream (header, deflate data, Adler-32) of `rows` rows of `stride` bytes as fill
// writes them. Each piece of rowsPerPiece rows is compressed by libdeflate at level 6 on its
// own; every piece but the last has its final flag cleared and ends on an empty stored block,
// so the next starts on a byte boundary with no references before it. The pieces run on this
// thread and on as many of pool's threads as are idle when the call starts (none when pool is
// null); the bytes are the same either way. nullopt when a compressor cannot be set up. The
// empty stored blocks are where inflatePieces can cut the stream again.
std::optional<ZlibParts> zlibRowParts(std::size_t stride, std::size_t rows, const RowFiller& fill,
                                      ComputePool* pool);

// zlibRowParts joined.
std::optional<std::vector<std::uint8_t>> zlibRows(std::size_t stride, std::size_t rows,
                                                  const RowFiller& fill, ComputePool* pool);

// zlibRows over a buffer, in pieces of whole bytes.
std::optional<std::vector<std::uint8_t>> zlibBuffer(const std::uint8_t* data, std::size_t size,
                                                    ComputePool* pool);

}  // namespace img::png
