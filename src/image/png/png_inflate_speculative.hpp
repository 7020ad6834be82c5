// The parallel inflate of any one zlib stream: chunks decoded at once from block starts found by
// trial, with references into the window they cannot see kept as markers until it is known.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

class ComputePool;

namespace img::png {

// Inflates the zlib stream into out[0, outSize) in two stages. The deflate data are cut into
// chunks of about chunkBytes; the first chunk decodes from the stream's start and each other
// from the first bit at or after its cut where a dynamic-Huffman block header parses into
// complete codes (or a stored block's LEN and NLEN agree). Each decodes into 16-bit symbols:
// a byte, or a marker naming a position in the 32 KiB before its start, up to the first block
// boundary at or after the next cut. A chunk is kept only when the chunk before it ended
// exactly where it began; a few that do not are decoded again from the true boundary on this
// thread. Markers are then resolved from the output before each chunk, in stream order.
//
// Runs on this thread and up to threads - 1 idle workers of the pool (threads 1: all on this
// thread). True only when out then holds exactly what one serial inflate of the whole stream
// gives (the same size, a final block, the Adler-32 after it matching); false when anything
// does not check, with out's contents then unspecified, and the caller inflates serially. The
// codes it reads are those libdeflate also takes, or fewer: it never succeeds where the serial
// inflate fails.
bool inflateSpeculative(std::span<const std::uint8_t> zlib, std::uint8_t* out, std::size_t outSize,
                        ComputePool& pool, unsigned threads, std::size_t chunkBytes);

// The same on the threads free now, with chunks sized to them; false at once (the serial
// inflate is then the faster) when fewer than a few threads are free, the stream is small,
// hardly compresses or begins with a fixed-Huffman block, and false when memory runs short.
bool inflateSpeculative(std::span<const std::uint8_t> zlib, std::uint8_t* out, std::size_t outSize,
                        ComputePool& pool);

}  // namespace img::png
