// The unfilter of a non-interlaced image on several threads at once: the rows are cut into
// column strips and blocks of rows, and each such tile, claimed in order, is walked down a row
// behind the tile on its left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

class ComputePool;

namespace img::png {

// Inflated image data: each row a filter byte and then rowBytes bytes, the next row right after.
struct FilteredRows {
  std::uint8_t* data = nullptr;
  std::size_t count = 0;
  std::size_t rowBytes = 0;
  int bpp = 1;  // the filters' bytes per complete pixel: 1, 2, 3, 4, 6 or 8

  std::uint8_t* row(std::size_t y) const { return data + y * (rowBytes + 1) + 1; }
  int filter(std::size_t y) const { return data[y * (rowBytes + 1)]; }
};

// Inflated bytes worth a thread: with less, helpers woken for the step arrive when it is nearly
// done (256 KiB of RGBA rows took as long on 2 to 16 threads as on one).
constexpr std::size_t kWavefrontBytesPerThread = 128 * 1024;
// The least data shared out at all: enough for two threads.
constexpr std::size_t kMinWavefrontBytes = 2 * kWavefrontBytesPerThread;
// A strip's least width in bytes: below it the per-row calls and copies outweigh the work
// (256 measured best beside 1024 on 2000-pixel RGBA rows).
constexpr std::size_t kMinStripBytes = 256;

// Threads past which the step gains little (2000 x 1500 RGBA rows: 3.0 times one thread's
// speed on 8, 3.6 on 16), while each one more is one more whose delay, when the machine runs
// other work on its core, holds up the tiles to its right. The whole 12 MP RGB decode took
// 24.3-25.1 ms with 12, 25.9-26.8 with 8 and 29.3-29.5 with 16 (medians, alternating runs);
// the 2000 x 1500 RGBA and the stored 800 x 600 files decode alike on 8 and 12.
constexpr std::size_t kMaxWavefrontThreads = 12;

// The threads that rows of rowBytes bytes, dataBytes in all, are worth (1: not worth sharing).
inline std::size_t wavefrontThreads(std::size_t rowBytes, std::size_t dataBytes) {
  std::size_t byStrips = rowBytes / kMinStripBytes, byData = dataBytes / kWavefrontBytesPerThread;
  std::size_t n = byStrips < byData ? byStrips : byData;
  n = n < kMaxWavefrontThreads ? n : kMaxWavefrontThreads;
  return n < 2 ? 1 : n;
}

// Whether every row's filter type is one the standard defines (0 to 4).
bool filterTypesValid(const FilteredRows& rows);

// Called for each row's piece right after it is unfiltered: the row's index, the piece's bytes
// [begin, end) (a whole number of pixels, the last piece ending at rowBytes) and the row. Only
// the piece's bytes may be read; they do not change afterwards. Calls for different pieces may
// run at the same time on different threads.
using FinishedPiece =
    std::function<void(std::size_t y, std::size_t begin, std::size_t end, const std::uint8_t* row)>;

// Unfilters every row in place, giving exactly the bytes of the row-by-row loop, on this thread
// and up to threads - 1 of the pool's, and hands every piece to finished. Every filter type
// must be valid. Tiles are claimed in order and a tile waits only for the ones on its left and
// above it, claimed before it by running threads, so this finishes, alone if need be, however
// busy the pool is.
void unfilterWavefront(const FilteredRows& rows, unsigned threads, ComputePool& pool,
                       const FinishedPiece& finished);

}  // namespace img::png
