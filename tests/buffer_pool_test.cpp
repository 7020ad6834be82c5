// Tests of the sample buffer pool: what it keeps, what a take gets back, and its bounds.
#include "image/buffer_pool.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace img {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

TEST(BufferPool, ATakeGetsTheMemoryOfAGivenBuffer) {
  BufferPool pool(64 * kMiB);
  std::vector<std::uint8_t> a = pool.take(12 * kMiB);
  EXPECT_EQ(a.size(), 12 * kMiB);
  const std::uint8_t* memory = a.data();
  pool.give(std::move(a));
  EXPECT_EQ(pool.heldBytes(), 12 * kMiB);
  std::vector<std::uint8_t> b = pool.take(10 * kMiB);  // smaller: the same memory, shrunk
  EXPECT_EQ(b.size(), 10 * kMiB);
  EXPECT_EQ(b.data(), memory);
  EXPECT_EQ(pool.heldBytes(), 0u);
  pool.give(std::move(b));  // back at its full length
  EXPECT_EQ(pool.heldBytes(), 12 * kMiB);
  EXPECT_EQ(pool.take(12 * kMiB).data(), memory);
}

TEST(BufferPool, TakesTheSmallestBufferThatFitsAndNoneFarTooLarge) {
  BufferPool pool(64 * kMiB);
  std::vector<std::uint8_t> big(16 * kMiB), medium(4 * kMiB);
  const std::uint8_t* mediumMemory = medium.data();
  pool.give(std::move(big));
  pool.give(std::move(medium));
  EXPECT_EQ(pool.take(3 * kMiB).data(), mediumMemory);
  // 16 MiB for a 2 MiB request would waste most of it: a fresh, zeroed buffer instead.
  std::vector<std::uint8_t> fresh = pool.take(2 * kMiB);
  EXPECT_EQ(pool.heldBytes(), 16 * kMiB);
  EXPECT_EQ(fresh, std::vector<std::uint8_t>(2 * kMiB, 0));
  EXPECT_EQ(pool.take(9 * kMiB).size(), 9 * kMiB);
  EXPECT_EQ(pool.heldBytes(), 0u);
}

TEST(BufferPool, KeepsNeitherSmallBuffersNorMoreThanItsCapacity) {
  BufferPool pool(20 * kMiB);
  pool.give(std::vector<std::uint8_t>(kMiB - 1));
  EXPECT_EQ(pool.heldBytes(), 0u);
  pool.give(std::vector<std::uint8_t>(12 * kMiB));
  pool.give(std::vector<std::uint8_t>(12 * kMiB));  // no room left
  EXPECT_EQ(pool.heldBytes(), 12 * kMiB);
  EXPECT_EQ(pool.take(100).size(), 100u);  // small requests never use the pool
  EXPECT_EQ(pool.heldBytes(), 12 * kMiB);
}

TEST(BufferPool, TakesTheEightBitPlanesOfAnImage) {
  BufferPool pool(64 * kMiB);
  YCbCr y{4096,
          1024,
          Subsampling::k420,
          std::vector<std::uint8_t>(4 * kMiB),
          std::vector<std::uint8_t>(kMiB),
          std::vector<std::uint8_t>(kMiB)};
  pool.give(Image(std::move(y)));
  EXPECT_EQ(pool.heldBytes(), 6 * kMiB);
  pool.give(Image(Gray16{1024, 1024, std::vector<std::uint16_t>(kMiB)}));  // not 8-bit
  EXPECT_EQ(pool.heldBytes(), 6 * kMiB);
  pool.give(Image(RGBA8{1024, 1024, true, std::vector<std::uint8_t>(4 * kMiB)}));
  EXPECT_EQ(pool.heldBytes(), 10 * kMiB);
}

}  // namespace
}  // namespace img
