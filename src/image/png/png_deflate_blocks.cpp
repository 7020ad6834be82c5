// A deflate block walker: Huffman tables by full lookup, symbols consumed and never expanded.
#include "image/png/png_deflate_blocks.hpp"

#include "image/png/png_huffman.hpp"

namespace img::png {

namespace {

using namespace huffman;

// Walks the codes of one Huffman-coded block through its end-of-block code, adding the bytes
// the block inflates to to `produced`. One refill covers three literal codes or a length code
// with its extra bits (20) after two literals.
bool countCodes(BitReader& in, const Table& litlen, const Table& dist, std::size_t& produced) {
  std::uint64_t bits = 0;  // the bits before the last symbol, to read a length's extra bits
  unsigned before = 0;
  auto next = [&] {
    bits = in.peek();
    before = in.available();
    int sym = litlen.decode(in);
    produced += sym >= 0 && sym < 256;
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
    const unsigned extra = kLengthExtra[sym - 257];
    const unsigned codeBits = before - in.available() - extra;
    produced += kLengthBase[sym - 257] + ((bits >> codeBits) & ((1u << extra) - 1));
    // The literals before the length may have used 30 of the bits; its distance takes 28.
    in.refill();
    int d = dist.decode(in);
    if (d < 0 || d >= 30) return false;
  }
}

// The literal runs of one Huffman code, for a walk that only needs where the codes end: each
// entry of the table, indexed by the next kSkipBits bits, says how many bits the complete
// literal codes at their front take, and whether an end-of-block code or a length code with its
// extra bits follows them within those bits. One lookup then covers a run of short literals,
// where a decode takes one lookup each; anything the table cannot say (a code longer than the
// bits left, a symbol that is refused) goes to the table's own decode.
class LiteralRuns {
 public:
  static constexpr int kSkipBits = 10;
  enum Stop : std::uint16_t { kMore = 0, kLength = 1, kEnd = 2, kDecode = 3 };

  void build(const Table& litlen) {
    for (std::size_t i = 0; i < kSize; ++i) {
      unsigned used = 0;
      Stop stop = kMore;
      for (;;) {
        // Bits past the index read as zeros: an entry is only taken when its code fits.
        std::uint16_t e = litlen.lookup(i >> used);
        unsigned n = e & 31u, sym = e >> 5;
        if (e == 0 || n > kSkipBits - used || sym > 285) break;
        used += n;
        if (sym < 256) continue;
        stop = sym == 256 ? kEnd : kLength;
        break;
      }
      if (used == 0) stop = kDecode;
      entry_[i] = static_cast<std::uint16_t>(used << 2 | stop);
    }
  }

  std::uint16_t lookup(std::uint64_t bits) const { return entry_[bits & (kSize - 1)]; }

 private:
  static constexpr std::size_t kSize = std::size_t{1} << kSkipBits;
  std::array<std::uint16_t, kSize> entry_{};
};

// Walks the codes of one block through its end-of-block code as countCodes does, without the
// count: a run of literals and the length code after them at a time, then the distance code;
// one refill covers both (10 + 28 bits), or one decode of a long code (20) and its distance.
bool skipCodes(BitReader& in, const Table& litlen, const Table& dist, LiteralRuns& runs) {
  runs.build(litlen);
  for (;;) {
    if (in.pastEnd()) return false;
    in.refill();
    std::uint16_t e = runs.lookup(in.peek());
    unsigned stop = e & 3u;
    if (stop >= LiteralRuns::kEnd) [[unlikely]] {
      if (stop == LiteralRuns::kEnd) {
        in.consume(e >> 2);
        return true;
      }
      int sym = litlen.decode(in);
      if (sym < 0 || sym > 285) return false;
      if (sym == 256) return true;
      if (sym < 256) continue;
      stop = LiteralRuns::kLength;
    } else {
      in.consume(e >> 2);
    }
    if (stop == LiteralRuns::kLength) {
      std::uint16_t d = dist.lookup(in.peek());
      if ((d & 31u) == 0 || (d >> 5) >= 30) [[unlikely]] {
        int sym = dist.decode(in);
        if (sym < 0 || sym >= 30) return false;
      } else {
        in.consume(d & 31u);
      }
    }
  }
}

// Walks one block from the reader's position; false when it is malformed or runs past the end.
// emptyStored tells whether it was a stored block of no bytes. With kCount the walk adds what
// the block inflates to to `produced`; without, it skips the codes by literal runs.
template <bool kCount>
bool walkBlock(BitReader& in, bool& final, Table& litlen, Table& dist, Table& lengthCode,
               std::size_t& produced, bool* emptyStored = nullptr, LiteralRuns* runs = nullptr) {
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
  } else if (type == 1 || type == 2) {
    bool tables =
        type == 1 ? fixedTables(litlen, dist) : dynamicTables(in, litlen, dist, lengthCode);
    if (!tables) return false;
    if constexpr (kCount) {
      if (!countCodes(in, litlen, dist, produced)) return false;
    } else {
      if (!skipCodes(in, litlen, dist, *runs)) return false;
    }
  } else {
    return false;
  }
  return !in.overrun();
}

}  // namespace

std::optional<FinalBlock> findFinalBlock(const std::uint8_t* data, std::size_t size) {
  BitReader in(data, size);
  Table litlen, dist, lengthCode;
  LiteralRuns runs;
  std::size_t produced = 0;
  for (;;) {
    std::size_t header = in.pos();
    bool final = false;
    if (!walkBlock<false>(in, final, litlen, dist, lengthCode, produced, nullptr, &runs))
      return std::nullopt;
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
