// Where the blocks of a raw deflate stream begin and end, found by walking its codes without
// producing output: what joining independently compressed pieces into one stream needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace img::png {

struct FinalBlock {
  std::size_t headerBit = 0;  // bit offset of the final block's header (its BFINAL bit)
  std::size_t endBit = 0;     // bit offset just past the final block's end-of-block code
};

// Walks data[0, size) from its first block to the block marked final, checking every code;
// nullopt when the stream is malformed or ends early. Length codes 286 and 287 and distance
// codes 30 and 31 are refused where they are used (libdeflate reads the first two), so a
// stream the walker takes is read the same way by every inflater. Bits are counted from the least
// significant bit of data[0], as deflate packs them.
std::optional<FinalBlock> findFinalBlock(const std::uint8_t* data, std::size_t size);

// Whether data[0, size) is a run of whole blocks, none of them final, the last ending exactly at
// the end of the data; false on any malformed code.
bool endsOnBlockBoundary(const std::uint8_t* data, std::size_t size);

// What endsOnBlockBoundary checks, and the number of bytes those blocks inflate to (literals,
// match lengths and stored bytes, counted without producing them); nullopt where it is false.
std::optional<std::size_t> inflatedSizeOfBlocks(const std::uint8_t* data, std::size_t size);


struct BlocksToJoin {
  std::size_t end = 0;        // bytes from the start of the data to just past the join
  std::size_t inflated = 0;   // what the blocks up to there inflate to
};

// Walks whole blocks from data[0] up to and including the first empty stored block (a join
// where pieces meet) that ends at or after byte minEnd; nullopt when a block is malformed or
// final, or the data end first.
std::optional<BlocksToJoin> walkToJoin(const std::uint8_t* data, std::size_t size,
                                       std::size_t minEnd);

}  // namespace img::png
