// Tests of the speculative parallel inflate: exactly libdeflate's bytes on every PNG fixture and
// on streams made to defeat speculation, on several thread counts, and a refusal (never other
// bytes, never a crash) for every stream the serial inflate refuses.
#include "image/png/png_inflate_speculative.hpp"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/compute_pool.hpp"

namespace img::png {
namespace {

using Bytes = std::vector<std::uint8_t>;

ComputePool& testPool() {
  static ComputePool pool(6);
  return pool;
}

std::optional<Bytes> serialInflate(const Bytes& z, std::size_t size) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  Bytes out(size);
  bool ok = libdeflate_zlib_decompress(d, z.data(), z.size(), out.data(), size, nullptr) ==
            LIBDEFLATE_SUCCESS;
  libdeflate_free_decompressor(d);
  if (!ok) return std::nullopt;
  return out;
}

// What the stream inflates to by libdeflate, whatever its size; nullopt when it does not.
std::optional<std::size_t> inflatedSize(const Bytes& z) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  Bytes out(std::size_t{64} << 20);
  std::size_t got = 0;
  bool ok = libdeflate_zlib_decompress(d, z.data(), z.size(), out.data(), out.size(), &got) ==
            LIBDEFLATE_SUCCESS;
  libdeflate_free_decompressor(d);
  if (!ok) return std::nullopt;
  return got;
}

// The speculative result where it claims one; its claim must agree with the serial inflate.
std::optional<Bytes> speculate(const Bytes& z, std::size_t size, unsigned threads,
                               std::size_t chunkBytes) {
  Bytes out(size);
  if (!inflateSpeculative(z, out.data(), size, testPool(), threads, chunkBytes))
    return std::nullopt;
  std::optional<Bytes> serial = serialInflate(z, size);
  EXPECT_TRUE(serial.has_value()) << "inflated a stream the serial inflate refuses";
  if (serial) {
    EXPECT_TRUE(out == *serial) << "bytes differ from the serial inflate";
  }
  return out;
}

struct ZlibOptions {
  int level = 6;
  int strategy = Z_DEFAULT_STRATEGY;
  Bytes dictionary;
  std::size_t fullFlushEvery = 0;  // bytes of input between full flushes; 0 for none
};

ZlibOptions level(int l) {
  ZlibOptions o;
  o.level = l;
  return o;
}
ZlibOptions strategy(int s) {
  ZlibOptions o;
  o.strategy = s;
  return o;
}
ZlibOptions fullFlushes(std::size_t every) {
  ZlibOptions o;
  o.fullFlushEvery = every;
  return o;
}
ZlibOptions dictionary(Bytes d) {
  ZlibOptions o;
  o.dictionary = std::move(d);
  return o;
}

Bytes zlibOf(const Bytes& raw, const ZlibOptions& o = {}) {
  z_stream zs{};
  deflateInit2(&zs, o.level, Z_DEFLATED, 15, 8, o.strategy);
  if (!o.dictionary.empty())
    deflateSetDictionary(&zs, o.dictionary.data(), static_cast<uInt>(o.dictionary.size()));
  Bytes out(compressBound(static_cast<uLong>(raw.size())) + raw.size() / 1000 + 1024);
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const std::size_t step = o.fullFlushEvery ? o.fullFlushEvery : raw.size();
  for (std::size_t at = 0; at < raw.size() || at == 0; at += step) {
    const std::size_t n = std::min(step, raw.size() - at);
    zs.next_in = const_cast<std::uint8_t*>(raw.data()) + at;
    zs.avail_in = static_cast<uInt>(n);
    const bool last = at + n >= raw.size();
    deflate(&zs, last ? Z_FINISH : Z_FULL_FLUSH);
    if (last) break;
  }
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Rows of a smooth picture with noise, filtered bytes as a PNG holds them.
Bytes imageLike(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<std::uint8_t>((i % 3000 < 1500 ? i % 251 : 0) + rng() % 9);
  return v;
}

// A stretch of noise repeated with one byte in 24 changed: matches reaching `period` back
// everywhere, across every chunk border, with enough literals between them that the stream
// has many blocks.
Bytes repeated(std::size_t n, std::size_t period, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes unit(period);
  for (auto& b : unit) b = static_cast<std::uint8_t>(rng());
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = rng() % 24 == 0 ? static_cast<std::uint8_t>(rng()) : unit[i % period];
  return v;
}

Bytes noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Data that, stored as they stand, put things that look like block starts everywhere: the
// first bytes of a real dynamic block and the LEN and NLEN of a stored one, every 300 bytes.
Bytes headerLookalikes(std::size_t n) {
  Bytes real = zlibOf(imageLike(20000, 3));
  Bytes v;
  v.reserve(n);
  const std::uint8_t stored[] = {0x00, 0x10, 0x00, 0xef, 0xff};
  while (v.size() < n) {
    v.insert(v.end(), real.begin() + 2, real.begin() + 202);
    v.insert(v.end(), std::begin(stored), std::end(stored));
    Bytes filler = noise(95, static_cast<unsigned>(v.size()));
    v.insert(v.end(), filler.begin(), filler.end());
  }
  v.resize(n);
  return v;
}

struct StreamCase {
  std::string name;
  Bytes raw;
  ZlibOptions options;
  bool mustSpeculate;  // whether the stream is one the inflate has to take, not only may
};

std::vector<StreamCase> streamCases() {
  std::vector<StreamCase> cases;
  cases.push_back({"image_like_level6", imageLike(3 << 20, 1), {}, true});
  cases.push_back({"image_like_level1", imageLike(2 << 20, 2), level(1), true});
  cases.push_back({"image_like_level9", imageLike(2 << 20, 4), level(9), true});
  cases.push_back({"long_matches_period_32000", repeated(4 << 20, 32000, 5), {}, true});
  cases.push_back({"long_matches_period_700", repeated(4 << 20, 700, 6), {}, true});
  // Random bits inside stored blocks read as many false headers: the search may give up.
  cases.push_back({"noise_stored", noise(2 << 20, 7), level(0), false});
  cases.push_back({"noise_level6", noise(2 << 20, 8), {}, false});
  cases.push_back({"full_flushes", imageLike(2 << 20, 9), fullFlushes(50000), true});
  cases.push_back({"fixed_huffman", imageLike(2 << 20, 10), strategy(Z_FIXED), false});
  cases.push_back({"huffman_only", imageLike(2 << 20, 11), strategy(Z_HUFFMAN_ONLY), true});
  cases.push_back({"rle", imageLike(2 << 20, 12), strategy(Z_RLE), true});
  cases.push_back({"header_lookalikes_stored", headerLookalikes(2 << 20), level(0), false});
  cases.push_back({"header_lookalikes_level6", headerLookalikes(2 << 20), {}, false});
  cases.push_back({"tiny", imageLike(100, 13), {}, false});
  return cases;
}

TEST(InflateSpeculative, SameBytesAsSerialOnEveryStreamAndThreadCount) {
  for (const StreamCase& c : streamCases()) {
    SCOPED_TRACE(c.name);
    Bytes z = zlibOf(c.raw, c.options);
    for (unsigned threads : {1u, 2u, 7u}) {
      for (std::size_t chunk : {std::size_t{64} << 10, std::size_t{300} << 10}) {
        SCOPED_TRACE("threads " + std::to_string(threads) + ", chunk " + std::to_string(chunk));
        std::optional<Bytes> out = speculate(z, c.raw.size(), threads, chunk);
        if (c.mustSpeculate && z.size() >= 3 * chunk) {
          EXPECT_TRUE(out.has_value());
        }
        if (out) {
          EXPECT_TRUE(*out == c.raw);
        }
      }
    }
  }
}

TEST(InflateSpeculative, RefusesAPresetDictionary) {
  Bytes raw = imageLike(1 << 20, 20);
  Bytes z = zlibOf(raw, dictionary(Bytes(raw.begin(), raw.begin() + 30000)));
  Bytes out(raw.size());
  EXPECT_FALSE(inflateSpeculative(z, out.data(), out.size(), testPool(), 4, 64 << 10));
}

TEST(InflateSpeculative, RefusesAnyOtherSize) {
  Bytes raw = imageLike(1 << 20, 21);
  Bytes z = zlibOf(raw);
  for (std::size_t size : {raw.size() - 1, raw.size() + 1, raw.size() / 2}) {
    Bytes out(size);
    EXPECT_FALSE(inflateSpeculative(z, out.data(), size, testPool(), 4, 64 << 10)) << size;
  }
}

TEST(InflateSpeculative, RefusesTruncatedStreams) {
  Bytes raw = imageLike(1 << 20, 22);
  Bytes z = zlibOf(raw);
  for (std::size_t keep :
       {std::size_t{0}, std::size_t{1}, std::size_t{7}, z.size() / 3, z.size() - 5, z.size() - 1}) {
    Bytes cut(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(keep));
    Bytes out(raw.size());
    EXPECT_FALSE(inflateSpeculative(cut, out.data(), out.size(), testPool(), 4, 16 << 10)) << keep;
  }
}

TEST(InflateSpeculative, CorruptStreamsNeverDiffer) {
  Bytes raw = imageLike(1 << 20, 23);
  const Bytes z = zlibOf(raw);
  std::mt19937 rng(24);
  for (int trial = 0; trial < 60; ++trial) {
    Bytes bad = z;
    const std::size_t at = rng() % bad.size();
    bad[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    SCOPED_TRACE("flipped a bit of byte " + std::to_string(at));
    std::optional<Bytes> out = speculate(bad, raw.size(), 1 + trial % 4, 32 << 10);
    if (at >= 2 && out) {
      EXPECT_TRUE(*out == raw);
    }
  }
}

// The IDAT data of a PNG file, joined.
Bytes idatOf(const Bytes& png) {
  Bytes z;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::size_t len =
        std::size_t{png[at]} << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
    if (len > png.size() - at - 12) break;
    if (std::equal(png.begin() + at + 4, png.begin() + at + 8, "IDAT"))
      z.insert(z.end(), png.begin() + at + 8, png.begin() + at + 8 + len);
    at += 12 + len;
  }
  return z;
}

TEST(InflateSpeculative, SameBytesAsSerialOnEveryPngFixture) {
  int files = 0, taken = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(TESTDATA_DIR)) {
    if (entry.path().extension() != ".png") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    Bytes png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Bytes z = idatOf(png);
    if (z.empty()) continue;
    SCOPED_TRACE(entry.path().string());
    ++files;
    std::optional<std::size_t> size = inflatedSize(z);
    // Chunks far smaller than a real image's, so that even small files are cut.
    for (std::size_t chunk : {std::size_t{97}, std::size_t{2048}}) {
      std::optional<Bytes> out = speculate(z, size.value_or(z.size() * 4), 3, chunk);
      if (out) ++taken;
      if (!size) {
        EXPECT_FALSE(out.has_value());
      }
    }
  }
  EXPECT_GT(files, 100);
  EXPECT_GT(taken, 0);
}

}  // namespace
}  // namespace img::png
