// Splitting one baseline scan into band files: small baseline JPEGs of whole iMCU rows that
// libjpeg decodes independently into the same samples as the whole file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/compute_pool.hpp"
#include "image/jpeg/jpeg_entropy.hpp"
#include "image/jpeg/jpeg_markers.hpp"

namespace img::jpeg {

// The scan's layout as libjpeg set it up for the whole file.
struct ScanGeometry {
  int height = 0;    // pixel rows of the frame
  int unitRows = 0;  // pixel rows of one iMCU row
  int units = 0;     // iMCU rows
  std::uint64_t mcusPerUnit = 0;
  std::uint64_t totalMcus = 0;
  ScanShape shape;
};

// Bands of iMCU rows: band b holds rows [cuts[b], cuts[b + 1]). write(b, file) makes its band
// file (SOI, tables, SOF of the band's height, SOS, data, EOI); it may run on any thread, and
// false means the band cannot be cut out after all.
struct BandSplit {
  std::vector<int> cuts;
  std::function<bool(std::size_t band, std::vector<std::uint8_t>& file)> write;

  std::size_t count() const { return cuts.size() - 1; }
};

// Cuts the first scan of `data` into about `bands` bands (that many on a pool whose every
// thread is free, fewer for fewer free threads), working on `pool`: at restart
// markers when the scan has them, otherwise where a parallel walk of its Huffman codes finds
// the MCU rows, re-coding each band's first DC differences as absolute values. None when the
// scan does not split (too few rows, a walk that meets an invalid code or ends in the wrong
// place, restart markers out of order, a DC value its table cannot code), or when it holds
// anything the serial decoder would warn about, or when no worker of the pool is free; the
// caller then decodes it whole. data must outlive the result.
std::optional<BandSplit> splitIntoBands(std::span<const std::uint8_t> data,
                                        const MarkerLayout& layout, const ScanGeometry& geometry,
                                        int bands, ComputePool& pool);

}  // namespace img::jpeg
