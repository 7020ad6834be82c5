// Huffman-coded data of a baseline JPEG scan: its tables, its bit string, and a walker that
// follows the block structure (and the DC predictions) without computing any coefficient.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/compute_pool.hpp"

namespace img::jpeg {

inline constexpr int kMaxScanComponents = 4;
inline constexpr int kMaxBlocksInMcu = 10;

// A DHT table as the file gives it: counts of codes of each length 1..16 and the symbols.
struct HuffmanCodes {
  std::array<std::uint8_t, 17> counts{};  // counts[0] unused
  std::vector<std::uint8_t> symbols;
};

// Canonical Huffman codes with a lookup table for short codes, decoded as libjpeg does:
// the shortest length whose code range holds the next bits.
class HuffmanTable {
 public:
  static constexpr int kFastBits = 11;

  // None when the counts overflow their lengths or there are more than 256 symbols.
  static std::optional<HuffmanTable> make(const HuffmanCodes& def);

  // Code length and symbol of the code at the top of `bits` (MSB first); length 0 when no
  // code of at most 16 bits matches.
  struct Match {
    int length = 0;
    int symbol = 0;
  };
  Match match(std::uint64_t bits) const {
    FastEntry e = fast_[bits >> (64 - kFastBits)];
    if (e.length != 0) return {e.length, e.symbol};
    return slowMatch(bits);
  }

  // The AC walker's step: bits for code and magnitude together, and how far the coefficient
  // index moves (0 ends the block); advance 0 when the pair does not fit the lookup.
  struct AcStep {
    std::uint8_t advance = 0;
    std::uint8_t step = 0;
  };
  AcStep acStep(std::uint64_t bits) const { return ac_[bits >> (64 - kFastBits)]; }

  // The code that decodes to symbol, length 0 when there is none.
  struct Code {
    std::uint32_t bits = 0;
    int length = 0;
  };
  Code code(int symbol) const { return codes_[symbol & 255]; }

 private:
  struct FastEntry {
    std::uint8_t length = 0;
    std::uint8_t symbol = 0;
  };
  Match slowMatch(std::uint64_t bits) const;

  std::array<std::int32_t, 18> maxCode_{};    // largest code of each length, -1 when none
  std::array<std::int32_t, 18> valOffset_{};  // symbol index of code c of length l: c + offset
  std::vector<std::uint8_t> symbols_;
  std::array<Code, 256> codes_{};
  std::vector<FastEntry> fast_;
  std::vector<AcStep> ac_;
};

// The entropy-coded data with stuffed zero bytes removed, read most significant bit first.
// Reads may run past the end: a zero tail covers the longest block.
class BitString {
 public:
  // None when the data hold a marker (0xFF not followed by a stuffed 0x00). Large data are
  // split between the pool's threads.
  static std::optional<BitString> unstuff(std::span<const std::uint8_t> ecs,
                                          ComputePool* pool = nullptr);
  // The pieces one after another (restart intervals, say), with the bit position at which
  // each starts; none when one of them holds a marker.
  static std::optional<BitString> unstuff(std::span<const std::span<const std::uint8_t>> pieces,
                                          std::vector<std::uint64_t>& starts);

  std::uint64_t size() const { return bits_; }
  const std::uint8_t* data() const { return bytes_.get(); }
  // 57 or more valid bits from bit position pos at the top of the word.
  std::uint64_t peek(std::uint64_t pos) const {
    std::uint64_t w;
    __builtin_memcpy(&w, bytes_.get() + (pos >> 3), 8);
    return __builtin_bswap64(w) << (pos & 7);
  }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::uint64_t bits_ = 0;
};

// The block layout of an interleaved (or single-component) baseline scan.
struct ScanShape {
  int components = 0;
  int blocksInMcu = 0;
  std::array<int, kMaxBlocksInMcu> blockComponent{};  // scan component of each block
  std::array<const HuffmanTable*, kMaxScanComponents> dc{}, ac{};
};

using DcSums = std::array<std::int64_t, kMaxScanComponents>;

// What a walk from a start position saw: the bit position and DC sums (relative to the
// start) at each MCU start before `until`, and the first MCU start at or past it.
struct WalkRecord {
  std::vector<std::uint32_t> starts;
  std::vector<DcSums> dc;
  bool reachedEnd = false;  // false when the walk ran off the data first
  std::uint64_t endPos = 0;
  DcSums endDc{};
  // Positions of codes that matched nothing; a speculative walk restarts one bit later.
  std::vector<std::uint32_t> errors;
  bool gaveUp = false;        // too many errors to be worth keeping
  std::int64_t maxAbsDc = 0;  // largest DC sum seen, which bounds the true predictions
  // With `meet` given: the walk stopped at an MCU start that is meet[metIndex] (endPos, endDc
  // are that MCU's), from which on it would only repeat the walk that recorded `meet`.
  bool met = false;
  std::size_t metIndex = 0;
};

// Walks MCUs from `from` until the first MCU start at or past `until`, or one that is in the
// ascending positions `meet`. A speculative walk treats its start as a guess and restarts one
// bit after a bad code; a true one stops there.
void walkMcus(const BitString& bits, const ScanShape& shape, std::uint64_t from,
              std::uint64_t until, bool speculative, WalkRecord& out,
              std::span<const std::uint32_t> meet = {});

// One block's layout in the bit string.
struct BlockBits {
  bool ok = false;
  int dcLength = 0;    // the DC code's length
  int dcCategory = 0;  // magnitude bits after it
  std::int32_t dcDiff = 0;
  std::uint64_t acBegin = 0, end = 0;
};
BlockBits readBlock(const BitString& bits, std::uint64_t pos, const HuffmanTable& dc,
                    const HuffmanTable& ac);

}  // namespace img::jpeg
