// Tests of the deflate block walker: where the final block starts and ends, and refusals.
#include "image/png/png_deflate_blocks.hpp"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace img::png {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes libdeflateRaw(const Bytes& data, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  Bytes out(libdeflate_deflate_compress_bound(c, data.size()));
  out.resize(libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

// zlib's raw deflate with a chosen strategy (Z_FIXED gives fixed-code blocks) and, when
// `flushEvery` is set, a full flush (an empty stored block) after every that many bytes. `end`
// is the flush after the last bytes: Z_FINISH ends on a final block, Z_SYNC_FLUSH leaves whole
// blocks, none final.
Bytes zlibRaw(const Bytes& data, int level, int strategy, std::size_t flushEvery = 0,
              int end = Z_FINISH) {
  z_stream s{};
  deflateInit2(&s, level, Z_DEFLATED, -15, 8, strategy);
  Bytes out(deflateBound(&s, data.size()) + 64 + data.size() / 8);
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  std::size_t at = 0;
  do {
    std::size_t n = flushEvery ? std::min(flushEvery, data.size() - at) : data.size() - at;
    s.next_in = const_cast<Bytef*>(data.data() + at);
    s.avail_in = static_cast<uInt>(n);
    at += n;
    deflate(&s, at == data.size() ? end : Z_FULL_FLUSH);
  } while (at < data.size());
  out.resize(out.size() - s.avail_out);
  deflateEnd(&s);
  return out;
}

Bytes noiseBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Bytes whose values fall off geometrically: their Huffman codes run from 1 bit to the longest
// deflate allows, so a walk meets literal codes longer than its lookups as well as short runs.
Bytes skewedBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::geometric_distribution<int> value(0.35);
  Bytes v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(std::min(255, value(rng)));
  return v;
}

// A stream and the data it holds.
struct StreamCase {
  std::string name;
  Bytes data;
  Bytes stream;
};

Bytes textLike(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  static const std::string kWords[] = {"pixel ", "row ", "filter ", "paeth ", "deflate ", "\n"};
  Bytes v;
  while (v.size() < n) {
    const std::string& w = kWords[rng() % 6];
    v.insert(v.end(), w.begin(), w.end());
    if (rng() % 7 == 0) v.push_back(static_cast<std::uint8_t>(rng()));
  }
  v.resize(n);
  return v;
}

// Inflating the stream cut just after the final block's end gives the whole data, and the
// final block's header really carries the final flag: clearing it makes the stream
// continue past the end, which inflate then refuses.
void expectFinalBlockFound(const Bytes& stream, const Bytes& data, const std::string& what) {
  std::optional<FinalBlock> last = findFinalBlock(stream.data(), stream.size());
  ASSERT_TRUE(last) << what;
  EXPECT_LT(last->headerBit, last->endBit) << what;
  EXPECT_EQ((last->endBit + 7) / 8, stream.size()) << what;
  EXPECT_TRUE(stream[last->headerBit / 8] >> (last->headerBit % 8) & 1) << what;
  Bytes cleared = stream;
  cleared[last->headerBit / 8] &= static_cast<std::uint8_t>(~(1u << (last->headerBit % 8)));
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  Bytes out(data.size());
  EXPECT_EQ(libdeflate_deflate_decompress(d, stream.data(), stream.size(), out.data(),
                                          out.size(), nullptr),
            LIBDEFLATE_SUCCESS)
      << what;
  EXPECT_EQ(out, data) << what;
  EXPECT_NE(libdeflate_deflate_decompress(d, cleared.data(), cleared.size(), out.data(),
                                          out.size(), nullptr),
            LIBDEFLATE_SUCCESS)
      << what;
  libdeflate_free_decompressor(d);
}

TEST(DeflateBlocks, FindsTheFinalBlockOfEveryKindOfStream) {
  Bytes text = textLike(300000, 1);
  Bytes noise = noiseBytes(70000, 2);
  Bytes skewed = skewedBytes(200000, 6);
  const StreamCase cases[] = {
      {"empty, libdeflate", {}, libdeflateRaw({}, 6)},
      {"one byte, libdeflate", {7}, libdeflateRaw({7}, 6)},
      {"text, libdeflate 1", text, libdeflateRaw(text, 1)},
      {"text, libdeflate 6", text, libdeflateRaw(text, 6)},
      {"text, libdeflate 12", text, libdeflateRaw(text, 12)},
      {"noise, libdeflate 6 (stored blocks)", noise, libdeflateRaw(noise, 6)},
      {"noise, zlib level 0", noise, zlibRaw(noise, 0, Z_DEFAULT_STRATEGY)},
      {"text, zlib fixed codes", text, zlibRaw(text, 6, Z_FIXED)},
      {"text, zlib with flushes", text, zlibRaw(text, 6, Z_DEFAULT_STRATEGY, 5000)},
      {"text, zlib Huffman only", text, zlibRaw(text, 6, Z_HUFFMAN_ONLY)},
      {"skewed bytes, zlib Huffman only (long codes)", skewed, zlibRaw(skewed, 6, Z_HUFFMAN_ONLY)},
      {"skewed bytes, libdeflate 6", skewed, libdeflateRaw(skewed, 6)},
      {"skewed bytes, zlib fixed codes", skewed, zlibRaw(skewed, 6, Z_FIXED, 3000)},
  };
  for (const StreamCase& c : cases) expectFinalBlockFound(c.stream, c.data, c.name);
}

// zlib's raw deflate of data, sync-flushed and not finished: whole blocks, none final.
Bytes zlibUnfinished(const Bytes& data, int level, int strategy) {
  return zlibRaw(data, level, strategy, 0, Z_SYNC_FLUSH);
}

TEST(DeflateBlocks, CountsWhatUnfinishedStreamsInflateTo) {
  Bytes text = textLike(200000, 4);
  Bytes noise = noiseBytes(70000, 5);
  const StreamCase cases[] = {
      {"nothing", {}, zlibUnfinished({}, 6, Z_DEFAULT_STRATEGY)},
      {"text, level 6", text, zlibUnfinished(text, 6, Z_DEFAULT_STRATEGY)},
      {"text, level 9", text, zlibUnfinished(text, 9, Z_DEFAULT_STRATEGY)},
      {"text, fixed codes", text, zlibUnfinished(text, 6, Z_FIXED)},
      {"text, run lengths", text, zlibUnfinished(text, 6, Z_RLE)},
      {"noise, stored", noise, zlibUnfinished(noise, 0, Z_DEFAULT_STRATEGY)},
      {"noise, level 6", noise, zlibUnfinished(noise, 6, Z_DEFAULT_STRATEGY)},
  };
  for (const StreamCase& c : cases) {
    std::optional<std::size_t> size = inflatedSizeOfBlocks(c.stream.data(), c.stream.size());
    ASSERT_TRUE(size) << c.name;
    EXPECT_EQ(*size, c.data.size()) << c.name;
    EXPECT_TRUE(endsOnBlockBoundary(c.stream.data(), c.stream.size())) << c.name;
    // One byte short ends inside the last block.
    EXPECT_FALSE(inflatedSizeOfBlocks(c.stream.data(), c.stream.size() - 1)) << c.name;
  }
  Bytes finished = libdeflateRaw(text, 6);
  EXPECT_FALSE(inflatedSizeOfBlocks(finished.data(), finished.size())) << "a final block";
}

TEST(DeflateBlocks, RefusesMalformedAndUnfinishedStreams) {
  Bytes text = textLike(100000, 3);
  Bytes good = libdeflateRaw(text, 6);
  Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  Bytes noFinal = zlibRaw(text, 6, Z_DEFAULT_STRATEGY);
  noFinal.clear();
  {
    // A stream that sync-flushes but never ends.
    z_stream s{};
    deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    noFinal.resize(deflateBound(&s, text.size()) + 16);
    s.next_in = text.data();
    s.avail_in = static_cast<uInt>(text.size());
    s.next_out = noFinal.data();
    s.avail_out = static_cast<uInt>(noFinal.size());
    deflate(&s, Z_SYNC_FLUSH);
    noFinal.resize(noFinal.size() - s.avail_out);
    deflateEnd(&s);
  }
  struct Case {
    std::string name;
    Bytes stream;
  };
  const Case cases[] = {
      {"nothing", {}},
      {"reserved block type", {0x07}},
      {"stored length without its complement", {0x01, 0x05, 0x00, 0x05, 0x00, 1, 2, 3, 4, 5}},
      {"stored block longer than the data", {0x01, 0x05, 0x00, 0xfa, 0xff, 1, 2}},
      {"fixed-code block using length code 286", {0x1b, 0x03}},
      {"half a stream", truncated},
      {"no final block", noFinal},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(findFinalBlock(c.stream.data(), c.stream.size())) << c.name;
}

}  // namespace
}  // namespace img::png
