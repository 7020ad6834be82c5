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

}  // namespace img::png
