// A deflate block walker: Huffman tables by full lookup, symbols consumed and never expanded.
#include "image/png/png_deflate_blocks.hpp"

#include "image/png/png_huffman.hpp"

namespace img::png {

namespace {

using namespace huffman;

// Walks the codes of one Huffman-coded block through its end-of-block code. One refill covers
// three literal codes or a length code with its extra bits (20) after two literals. With kCount
// the bytes the block inflates to are added to `produced`.
template <bool kCount>
bool walkCodes(BitReader& in, const Table& litlen, const Table& dist, std::size_t& produced) {
  std::uint64_t bits = 0;  // the bits before the last symbol, to read a length's extra bits
  unsigned before = 0;
  auto next = [&] {
    if constexpr (kCount) {
      bits = in.peek();
      before = in.available();
    }
    int sym = litlen.decode(in);
    if constexpr (kCount) produced += sym >= 0 && sym < 256;
    return sym;
  };
  for (;;) {
    if (in.pastEnd()) return false;
    in.refill();
    int sym = next();
    if (sym >= 0 && sym < 256) {
      sym = next();
      if (sym >= 0 && sym < 256) {
        sym = next();
        if (sym >= 0 && sym < 256) continue;
      }
    }
    if (sym < 0) return false;
    if (sym < 256) continue;
    if (sym == 256) return true;
    if (sym > 285) return false;
    if constexpr (kCount) {
      const unsigned extra = kLengthExtra[sym - 257];
      const unsigned codeBits = before - in.available() - extra;
      produced += kLengthBase[sym - 257] + ((bits >> codeBits) & ((1u << extra) - 1));
    }
    // The literals before the length may have used 30 of the bits; its distance takes 28.
    in.refill();
    int d = dist.decode(in);
    if (d < 0 || d >= 30) return false;
  }
}

// Walks one block from the reader's position; false when it is malformed or runs past the end.
// emptyStored tells whether it was a stored block of no bytes.
template <bool kCount>
bool walkBlock(BitReader& in, bool& final, Table& litlen, Table& dist, Table& lengthCode,
               std::size_t& produced, bool* emptyStored = nullptr) {
  in.refill();
  final = in.bits(1) != 0;
  std::uint32_t type = in.bits(2);
  if (emptyStored) *emptyStored = false;
  if (type == 0) {
    in.alignToByte();
    std::uint32_t len = in.bits(16);
    std::uint32_t nlen = in.bits(16);
    if ((len ^ 0xffffu) != nlen) return false;
    in.skipBytes(len);
    produced += len;
    if (emptyStored) *emptyStored = len == 0;
  } else if (type == 1) {
    if (!fixedTables(litlen, dist) || !walkCodes<kCount>(in, litlen, dist, produced))
      return false;
  } else if (type == 2) {
    if (!dynamicTables(in, litlen, dist, lengthCode) ||
        !walkCodes<kCount>(in, litlen, dist, produced))
      return false;
  } else {
    return false;
  }
  return !in.overrun();
}

}  // namespace

std::optional<FinalBlock> findFinalBlock(const std::uint8_t* data, std::size_t size) {
  BitReader in(data, size);
  Table litlen, dist, lengthCode;
  std::size_t produced = 0;
  for (;;) {
    std::size_t header = in.pos();
    bool final = false;
    if (!walkBlock<false>(in, final, litlen, dist, lengthCode, produced)) return std::nullopt;
    if (final) return FinalBlock{header, in.pos()};
  }
}

std::optional<std::size_t> inflatedSizeOfBlocks(const std::uint8_t* data, std::size_t size) {
  BitReader in(data, size);
  Table litlen, dist, lengthCode;
  std::size_t produced = 0;
  while (in.pos() < size * 8) {
    bool final = false;
    if (!walkBlock<true>(in, final, litlen, dist, lengthCode, produced) || final)
      return std::nullopt;
  }
  if (in.pos() != size * 8 || size == 0) return std::nullopt;
  return produced;
}

std::optional<BlocksToJoin> walkToJoin(const std::uint8_t* data, std::size_t size,
                                       std::size_t minEnd) {
  BitReader in(data, size);
  Table litlen, dist, lengthCode;
  std::size_t produced = 0;
  for (;;) {
    bool final = false, emptyStored = false;
    if (!walkBlock<true>(in, final, litlen, dist, lengthCode, produced, &emptyStored) || final)
      return std::nullopt;
    // A stored block ends on a byte boundary.
    if (emptyStored && in.pos() / 8 >= minEnd) return BlocksToJoin{in.pos() / 8, produced};
  }
}

bool endsOnBlockBoundary(const std::uint8_t* data, std::size_t size) {
  return inflatedSizeOfBlocks(data, size).has_value();
}

}  // namespace img::png
