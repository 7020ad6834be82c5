// The wavefront unfilter: tiles (a strip of columns in a block of rows) claimed from a counter,
// each publishing how many of its rows are done for the tile on its right, which needs the left
// neighbours of its first pixels, and for the tile below, which needs its last row.
#include "image/png/png_unfilter_wavefront.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "base/compute_pool.hpp"
#include "image/png/png_unfilter.hpp"
#include "image/simd.hpp"

#if IMG_SSE2
#include <emmintrin.h>
#endif

namespace img::png {
namespace {

// Polls of a counter before a waiting thread starts giving its core away between polls.
constexpr int kSpins = 256;
// Time a helper may spend waiting beyond its spins before it leaves the step after its tile:
// a thread that the machine does not run (other processes on its cores) holds up the tiles to
// its right, so under such load the step shrinks towards the caller alone.
constexpr std::chrono::microseconds kPatience{200};

enum Filter : int { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

void pause() {
#if IMG_SSE2
  _mm_pause();
#endif
}

// Rows of a block of rows in which each strip is claimed on its own: a thread that comes late
// takes the next tile instead of holding up a whole strip of the image.
constexpr std::size_t kBlockRows = 32;

// How far a tile has got, on a cache line of its own.
struct alignas(64) Progress {
  std::atomic<std::uint64_t> value{0};
};

using Clock = std::chrono::steady_clock;

// Waits until p's count is at least atLeast; returns the count seen. A wait that outlasts the
// spins adds its time to waited.
std::uint64_t waitFor(const Progress& p, std::uint64_t atLeast, Clock::duration& waited) {
  std::uint64_t seen;
  Clock::time_point slow{};
  int polls = 0;
  while ((seen = p.value.load(std::memory_order_acquire)) < atLeast) {
    if (polls < kSpins) {
      ++polls;
      pause();
      continue;
    }
    if (slow == Clock::time_point{}) slow = Clock::now();
    std::this_thread::yield();
  }
  if (slow != Clock::time_point{}) waited += Clock::now() - slow;
  return seen;
}

// Unfilters bytes [begin, end) of row cur, whose bytes before begin are already unfiltered.
// The kernels start a row with no left neighbour, so a piece after the first runs on a copy
// that begins one pixel early: that pixel is set to the value the kernel's first-pixel rule
// turns back into the unfiltered bytes. The bytes before begin are only read: they are another
// strip's.
void unfilterPiece(int bpp, int filter, std::uint8_t* cur, const std::uint8_t* prev,
                   std::size_t begin, std::size_t end, std::uint8_t* scratch) {
  const UnfilterKernels& kernels = unfilterKernels();
  const std::size_t n = end - begin;
  if (filter == kNone) return;
  if (begin == 0 || filter == kUp) {
    kernels.row(bpp, filter, cur + begin, prev ? prev + begin : nullptr, n);
    return;
  }
  const std::size_t back = begin - static_cast<std::size_t>(bpp);
  for (int k = 0; k < bpp; ++k) {
    // A first pixel is predicted from the byte above alone: half of it for Average, all of it
    // for Paeth, nothing for Sub or when there is no row above.
    int above = prev ? prev[back + k] : 0;
    int predicted = filter == kAverage ? above >> 1 : filter == kPaeth ? above : 0;
    scratch[k] = static_cast<std::uint8_t>(cur[back + k] - predicted);
  }
  std::memcpy(scratch + bpp, cur + begin, n);
  kernels.row(bpp, filter, scratch, prev ? prev + back : nullptr, n + bpp);
  std::memcpy(cur + begin, scratch + bpp, n);
}

class Wavefront {
 public:
  Wavefront(const FilteredRows& rows, std::size_t strips, const FinishedPiece& finished)
      : rows_(rows), finished_(finished) {
    const std::size_t bpp = static_cast<std::size_t>(rows.bpp);
    std::size_t pixels = rows.rowBytes / bpp;
    stripBytes_ = (pixels + strips - 1) / strips * bpp;
    strips_ = (rows.rowBytes + stripBytes_ - 1) / stripBytes_;
    tiles_ = strips_ * ((rows.count + kBlockRows - 1) / kBlockRows);
    // Slots for four rows of tiles: a tile's left and upper neighbours are always still in theirs.
    ringSize_ = std::max<std::size_t>(64, 4 * strips_);
    ring_ = std::make_unique<Progress[]>(ringSize_);
  }

  std::size_t strips() const { return strips_; }

  // Claims tiles until none are left or, when it may leave, until it has waited too long;
  // a thread leaves between tiles, holding none.
  void work(bool mayLeave) {
    std::unique_ptr<std::uint8_t[]> scratch;
    Clock::duration waited{};
    for (std::size_t t; (t = next_.fetch_add(1, std::memory_order_relaxed)) < tiles_;) {
      if (!scratch) scratch = std::make_unique<std::uint8_t[]>(stripBytes_ + 8);
      runTile(t, scratch.get(), waited);
      if (mayLeave && waited > kPatience) return;
    }
  }

 private:
  // Each slot's count rises through stamp(t, rows done) of the tiles t that use it in turn, so
  // that a waiter's test "at least" holds once its tile has got that far and stays true.
  std::uint64_t stamp(std::size_t tile, std::size_t done) const {
    return std::uint64_t{tile} * (kBlockRows + 1) + done + 1;
  }
  Progress& slot(std::size_t tile) { return ring_[tile % ringSize_]; }

  // Tile t: strip t % strips_ of the block of rows t / strips_. Tiles are claimed in order, a
  // block's strips left to right, so every tile waited for is held by a running thread.
  void runTile(std::size_t t, std::uint8_t* scratch, Clock::duration& waited) {
    const std::size_t k = t % strips_, y0 = t / strips_ * kBlockRows;
    const std::size_t rows = std::min(rows_.count - y0, kBlockRows);
    const std::size_t begin = k * stripBytes_;
    const std::size_t end = std::min(rows_.rowBytes, begin + stripBytes_);
    // The slot's last user must be done before this tile's counts go above its own; the tile
    // above must be done too, as the first row predicts from its last (and a tile on the left
    // that this one waits for has waited for the tile above it).
    if (t >= ringSize_) waitFor(slot(t - ringSize_), stamp(t - ringSize_, kBlockRows), waited);
    if (y0 > 0) waitFor(slot(t - strips_), stamp(t - strips_, kBlockRows), waited);
    Progress& mine = slot(t);
    std::size_t leftDone = k == 0 ? rows : 0;  // rows of the tile on the left known done
    const std::uint8_t* prev = y0 > 0 ? rows_.row(y0 - 1) : nullptr;
    for (std::size_t j = 0; j < rows; ++j) {
      std::uint8_t* cur = rows_.row(y0 + j);
      const int filter = rows_.filter(y0 + j);
      // Sub, Average and Paeth start from the left neighbour, which is the left tile's.
      if (filter != kNone && filter != kUp && leftDone <= j) {
        std::uint64_t seen = waitFor(slot(t - 1), stamp(t - 1, j + 1), waited);
        leftDone = std::min<std::uint64_t>(rows, seen - stamp(t - 1, 0));
      }
      unfilterPiece(rows_.bpp, filter, cur, prev, begin, end, scratch);
      finished_(y0 + j, begin, end, cur);
      mine.value.store(stamp(t, j + 1), std::memory_order_release);
      prev = cur;
    }
  }

  const FilteredRows& rows_;
  const FinishedPiece& finished_;
  std::size_t stripBytes_ = 0, strips_ = 0, tiles_ = 0, ringSize_ = 0;
  std::atomic<std::size_t> next_{0};
  std::unique_ptr<Progress[]> ring_;
};

}  // namespace

bool filterTypesValid(const FilteredRows& rows) {
  for (std::size_t y = 0; y < rows.count; ++y) {
    if (rows.filter(y) > kPaeth) return false;
  }
  return true;
}

void unfilterWavefront(const FilteredRows& rows, unsigned threads, ComputePool& pool,
                       const FinishedPiece& finished) {
  if (rows.count == 0 || rows.rowBytes == 0) return;
  threads = std::max(1u, threads);
  const std::size_t widest = std::max<std::size_t>(1, rows.rowBytes / kMinStripBytes);
  Wavefront front(rows, std::min<std::size_t>(std::size_t{threads}, widest), finished);
  const std::size_t workers = std::min<std::size_t>(threads, front.strips());
  // Each item claims tiles until none are left; helpers that start late find none and return.
  // Once every item has returned, no tile is in progress, and what threads that left did not
  // claim is finished here.
  pool.parallelFor(workers, [&](std::size_t) { front.work(true); });
  front.work(false);
}

}  // namespace img::png
