// Tests of the weight table cache: what it hands out equals a fresh build, its bound holds, the
// least recently used goes first, and concurrent callers share it safely.
#include "image/resample/lanczos_weight_cache.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace img {
namespace {

struct Axis {
  int srcLen, dstLen;
  double scale;
  int blockDiv, tapAlign;
};

void expectSameTable(const WeightTable& got, const WeightTable& want) {
  EXPECT_EQ(got.taps, want.taps);
  EXPECT_EQ(got.start, want.start);
  EXPECT_EQ(got.weights, want.weights);
  EXPECT_EQ(got.fixed, want.fixed);
}

// An upload's four axes, an enlargement, a subsampled axis, an odd scale, one sample.
const Axis kAxes[] = {{4000, 800, 5.0, 1, 8},  {3000, 600, 5.0, 1, 2},
                      {4000, 800, 5.0, 2, 8},  {3000, 600, 5.0, 2, 2},
                      {7, 40, 7.0 / 40, 1, 4}, {1001, 333, 1001.0 / 333, 4, 1},
                      {1, 1, 1.0, 1, 8}};

TEST(WeightCache, EveryTableEqualsAFreshBuildFirstAndOnAHit) {
  WeightCache cache(16);
  for (const Axis& a : kAxes) {
    WeightTable fresh = buildWeights(a.srcLen, a.dstLen, a.scale, a.blockDiv, a.tapAlign);
    auto first = cache.get(a.srcLen, a.dstLen, a.scale, a.blockDiv, a.tapAlign);
    auto again = cache.get(a.srcLen, a.dstLen, a.scale, a.blockDiv, a.tapAlign);
    expectSameTable(*first, fresh);
    EXPECT_EQ(first, again) << a.srcLen << " -> " << a.dstLen;  // the same table, not rebuilt
  }
  EXPECT_EQ(cache.size(), std::size(kAxes));
}

TEST(WeightCache, EveryArgumentTellsTablesApart) {
  WeightCache cache(16);
  auto base = cache.get(4000, 800, 5.0, 1, 8);
  const Axis others[] = {{4001, 800, 5.0, 1, 8},
                         {4000, 801, 5.0, 1, 8},
                         {4000, 800, 5.000000000000001, 1, 8},  // the next double
                         {4000, 800, 5.0, 2, 8},
                         {4000, 800, 5.0, 1, 4}};
  for (const Axis& a : others) {
    auto other = cache.get(a.srcLen, a.dstLen, a.scale, a.blockDiv, a.tapAlign);
    EXPECT_NE(other, base);
    expectSameTable(*other, buildWeights(a.srcLen, a.dstLen, a.scale, a.blockDiv, a.tapAlign));
  }
}

TEST(WeightCache, TheLeastRecentlyUsedGoesWhenFull) {
  WeightCache cache(3);
  auto a = cache.get(100, 10, 10.0, 1, 8);
  auto b = cache.get(100, 20, 5.0, 1, 8);
  auto c = cache.get(100, 25, 4.0, 1, 8);
  EXPECT_EQ(cache.get(100, 10, 10.0, 1, 8), a);  // a is now the most recent; b the least
  auto d = cache.get(100, 50, 2.0, 1, 8);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.get(100, 10, 10.0, 1, 8), a);
  EXPECT_EQ(cache.get(100, 25, 4.0, 1, 8), c);
  EXPECT_EQ(cache.get(100, 50, 2.0, 1, 8), d);
  auto rebuilt = cache.get(100, 20, 5.0, 1, 8);
  EXPECT_NE(rebuilt, b);
  expectSameTable(*rebuilt, *b);
  EXPECT_EQ(cache.size(), 3u);
}

TEST(WeightCache, HugeTablesAreBuiltEachTime) {
  WeightCache cache(8);
  // 200000 target samples of 8 taps: over a MiB of weights.
  auto first = cache.get(100000, 200000, 0.5, 1, 8);
  auto second = cache.get(100000, 200000, 0.5, 1, 8);
  EXPECT_NE(first, second);
  EXPECT_EQ(cache.size(), 0u);
  expectSameTable(*second, *first);
}

TEST(WeightCache, ConcurrentCallersGetEqualTables) {
  WeightCache cache(2);  // smaller than the axes used, so threads evict each other's tables
  std::vector<WeightTable> fresh;
  for (int i = 0; i < 4; ++i) fresh.push_back(buildWeights(400 + i, 80, 5.0, 1, 8));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(6, 0);
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int n = 0; n < 50; ++n) {
        int i = (t + n) % 4;
        auto got = cache.get(400 + i, 80, 5.0, 1, 8);
        if (got->fixed != fresh[static_cast<std::size_t>(i)].fixed ||
            got->start != fresh[static_cast<std::size_t>(i)].start)
          ++mismatches[static_cast<std::size_t>(t)];
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(6, 0));
  EXPECT_LE(cache.size(), 2u);
}

}  // namespace
}  // namespace img
