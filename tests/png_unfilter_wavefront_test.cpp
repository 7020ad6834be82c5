// Tests of the wavefront unfilter: the bytes of the row-by-row loop for every pixel size, row
// width and mix of filter types, on 1 to 15 threads and on a pool whose workers are all busy;
// every piece handed on once, on whole pixels, after its bytes are final.
#include "image/png/png_unfilter_wavefront.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "busy_pool.hpp"
#include "image/png/png_unfilter.hpp"
#include "pool_of.hpp"

namespace img::png {
namespace {

using Bytes = std::vector<std::uint8_t>;

// How each row's filter type is chosen.
enum class Mix { kAllNone, kAllSub, kAllUp, kAllAverage, kAllPaeth, kRandom, kUpThenPaeth };

int filterFor(Mix mix, std::size_t y, std::mt19937& rng) {
  switch (mix) {
    case Mix::kAllNone:
      return 0;
    case Mix::kAllSub:
      return 1;
    case Mix::kAllUp:
      return 2;
    case Mix::kAllAverage:
      return 3;
    case Mix::kAllPaeth:
      return 4;
    case Mix::kUpThenPaeth:
      return y % 2 ? 4 : 2;
    default:
      return static_cast<int>(rng() % 5);
  }
}

// Filtered data of the given shape: random bytes, with runs of equal bytes for Paeth's ties.
Bytes filteredData(std::size_t rows, std::size_t rowBytes, Mix mix, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes data(rows * (rowBytes + 1));
  for (std::size_t y = 0; y < rows; ++y) {
    std::uint8_t* row = &data[y * (rowBytes + 1)];
    row[0] = static_cast<std::uint8_t>(filterFor(mix, y, rng));
    for (std::size_t i = 1; i <= rowBytes; ++i)
      row[i] = rng() % 3 == 0 ? 0 : static_cast<std::uint8_t>(rng());
  }
  return data;
}

// The unfiltered rows, one after another, as the serial loop of the decoder makes them.
Bytes serialRows(Bytes data, std::size_t rows, std::size_t rowBytes, int bpp) {
  Bytes out;
  const std::uint8_t* prev = nullptr;
  for (std::size_t y = 0; y < rows; ++y) {
    std::uint8_t* row = &data[y * (rowBytes + 1)];
    unfilterKernels().row(bpp, row[0], row + 1, prev, rowBytes);
    out.insert(out.end(), row + 1, row + 1 + rowBytes);
    prev = row + 1;
  }
  return out;
}

// "" when equal, else where the bytes first differ.
std::string difference(const Bytes& got, const Bytes& want) {
  if (got.size() != want.size()) return "sizes " + std::to_string(got.size()) + ", " +
                                        std::to_string(want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) {
      return "byte " + std::to_string(i) + ": " + std::to_string(got[i]) + " instead of " +
             std::to_string(want[i]);
    }
  }
  return "";
}

struct Result {
  Bytes rows;         // each piece copied out when it was handed on
  Bytes unfiltered;   // the rows left in place
  std::string fault;  // a piece handed on twice, not on whole pixels, or missing
};

// Called at the start of every piece handed on: a hook to hold a thread up.
using PieceHook = std::function<void(std::size_t y, std::size_t begin)>;

Result wavefront(Bytes data, std::size_t rows, std::size_t rowBytes, int bpp, unsigned threads,
                 ComputePool& pool, const PieceHook& hook = nullptr) {
  Result r;
  r.rows.assign(rows * rowBytes, 0);
  std::vector<std::uint8_t> seen(rows * rowBytes, 0);
  std::mutex faultMutex;
  FilteredRows filtered{data.data(), rows, rowBytes, bpp};
  unfilterWavefront(filtered, threads, pool,
                    [&](std::size_t y, std::size_t begin, std::size_t end, const std::uint8_t* row) {
                      if (hook) hook(y, begin);
                      bool whole = begin % bpp == 0 && (end % bpp == 0 || end == rowBytes) &&
                                   begin < end && end <= rowBytes;
                      for (std::size_t i = begin; whole && i < end; ++i) {
                        r.rows[y * rowBytes + i] = row[i];
                        // Pieces of different rows and strips never overlap: no lock needed.
                        if (seen[y * rowBytes + i]++) whole = false;
                      }
                      if (!whole) {
                        std::lock_guard lock(faultMutex);
                        r.fault = "row " + std::to_string(y) + " piece " + std::to_string(begin) +
                                  ".." + std::to_string(end);
                      }
                    });
  for (std::size_t i = 0; i < seen.size() && r.fault.empty(); ++i) {
    if (seen[i] != 1) r.fault = "byte " + std::to_string(i) + " handed on " +
                                std::to_string(seen[i]) + " times";
  }
  for (std::size_t y = 0; y < rows; ++y) {
    const std::uint8_t* row = filtered.row(y);
    r.unfiltered.insert(r.unfiltered.end(), row, row + rowBytes);
  }
  return r;
}

struct Shape {
  int bpp;
  std::size_t pixels, rows;
};

// Rows of one pixel, rows that make one strip or a few with a short last one, and rows wide
// enough for a strip on each of 15 threads; a single row, blocks of rows ending early and on
// the dot, and more tiles than the counters' ring has slots.
const Shape kShapes[] = {
    {1, 1, 5},    {1, 255, 3},  {1, 257, 9},    {1, 5000, 40},  {2, 129, 17}, {2, 2049, 30},
    {3, 1, 4},    {3, 85, 6},   {3, 1367, 33},  {4, 64, 2},     {4, 65, 20},  {4, 2000, 48},
    {6, 43, 11},  {6, 701, 25}, {8, 1, 1},      {8, 33, 12},    {8, 517, 19}, {4, 3000, 1},
    {1, 300, 97}, {2, 1000, 64}, {3, 2222, 65}, {4, 2000, 200}, {6, 900, 161},
};

const Mix kMixes[] = {Mix::kAllNone,    Mix::kAllSub,   Mix::kAllUp,      Mix::kAllAverage,
                      Mix::kAllPaeth,   Mix::kRandom,   Mix::kUpThenPaeth};

TEST(PngUnfilterWavefront, GivesTheSerialRowsOnAnyNumberOfThreads) {
  unsigned seed = 1;
  for (const Shape& s : kShapes) {
    for (Mix mix : kMixes) {
      const std::size_t rowBytes = s.pixels * static_cast<std::size_t>(s.bpp);
      Bytes data = filteredData(s.rows, rowBytes, mix, seed++);
      Bytes want = serialRows(data, s.rows, rowBytes, s.bpp);
      for (unsigned threads : {1u, 2u, 7u, 15u}) {
        SCOPED_TRACE(testing::Message() << "bpp " << s.bpp << " " << s.pixels << " x " << s.rows
                                        << " mix " << static_cast<int>(mix) << " threads "
                                        << threads);
        ComputePool& pool = poolOf(threads);
        ASSERT_TRUE(settleIdle(pool));
        Result r = wavefront(data, s.rows, rowBytes, s.bpp, threads, pool);
        ASSERT_EQ(r.fault, "");
        ASSERT_EQ(difference(r.unfiltered, want), "");
        ASSERT_EQ(difference(r.rows, want), "");
      }
    }
  }
}

// Helpers queued behind busy workers never start in time: the caller takes every strip, and
// the helpers, when they run, find none left.
TEST(PngUnfilterWavefront, FinishesAloneWhenEveryWorkerIsBusy) {
  ComputePool& pool = poolOf(7);
  ASSERT_TRUE(settleIdle(pool));
  for (Mix mix : {Mix::kRandom, Mix::kAllPaeth, Mix::kAllSub}) {
    const std::size_t rows = 40, rowBytes = 4 * 1500;
    Bytes data = filteredData(rows, rowBytes, mix, 99);
    Bytes want = serialRows(data, rows, rowBytes, 4);
    Result r;
    {
      BusyPool busy(pool);
      r = wavefront(data, rows, rowBytes, 4, 8, pool);
    }
    EXPECT_EQ(r.fault, "");
    EXPECT_EQ(difference(r.rows, want), "");
    EXPECT_EQ(difference(r.unfiltered, want), "");
  }
}

// Every thread stops for a while on a row every few blocks, as a thread that the machine does
// not run would: the threads to its right wait, leave, and the caller finishes the rows.
TEST(PngUnfilterWavefront, ThreadsThatWaitLongLeaveAndTheRestIsFinished) {
  ComputePool& pool = poolOf(7);
  for (Mix mix : {Mix::kAllPaeth, Mix::kRandom}) {
    const std::size_t rows = 400, rowBytes = 4 * 2000;
    Bytes data = filteredData(rows, rowBytes, mix, 123);
    Bytes want = serialRows(data, rows, rowBytes, 4);
    ASSERT_TRUE(settleIdle(pool));
    Result r = wavefront(data, rows, rowBytes, 4, 8, pool, [](std::size_t y, std::size_t begin) {
      (void)begin;
      if (y % 64 == 5) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    EXPECT_EQ(r.fault, "");
    EXPECT_EQ(difference(r.rows, want), "");
    EXPECT_EQ(difference(r.unfiltered, want), "");
  }
}

TEST(PngUnfilterWavefront, FilterTypesAboveFourAreInvalid) {
  Bytes data = filteredData(30, 10, Mix::kRandom, 5);
  FilteredRows rows{data.data(), 30, 10, 1};
  EXPECT_TRUE(filterTypesValid(rows));
  for (std::uint8_t bad : {5, 6, 255}) {
    for (std::size_t y : {0u, 17u, 29u}) {
      Bytes broken = data;
      broken[y * 11] = bad;
      EXPECT_FALSE(filterTypesValid({broken.data(), 30, 10, 1})) << int{bad} << " in row " << y;
    }
  }
}

}  // namespace
}  // namespace img::png
