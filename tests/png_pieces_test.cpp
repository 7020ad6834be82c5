// Tests of the piece-by-piece inflate: the same bytes as one serial inflate on every thread
// and piece count, cuts found in the stream itself, and a refusal (never different bytes) for
// every stream that cannot be cut where the candidates say.
#include "image/png/png_pieces.hpp"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/compute_pool.hpp"
#include "image/png/png_deflate.hpp"

namespace img::png {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Repetitive stretches with noise between, so that matches reach far back.
Bytes imageLike(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) {
    if ((i / 3000) % 3 == 2) {
      v[i] = static_cast<std::uint8_t>(rng());
    } else {
      v[i] = static_cast<std::uint8_t>(i % 97 + (i / 50000));
    }
  }
  return v;
}

std::optional<Bytes> serialInflate(const Bytes& z, std::size_t size) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  Bytes out(size);
  libdeflate_result rc =
      libdeflate_zlib_decompress(d, z.data(), z.size(), out.data(), out.size(), nullptr);
  libdeflate_free_decompressor(d);
  if (rc != LIBDEFLATE_SUCCESS) return std::nullopt;
  return out;
}

// The pieces inflate only to what one serial inflate gives; returns whether they did.
bool piecesAgreeWithSerial(const Bytes& z, std::size_t size, std::size_t pieces, ComputePool& pool,
                           const std::string& what) {
  Bytes out(size);
  bool ok = inflatePieces(z, out.data(), out.size(), pieces, pool);
  if (ok) {
    std::optional<Bytes> serial = serialInflate(z, size);
    EXPECT_TRUE(serial) << what << ": pieces inflated a stream the serial inflate refuses";
    if (serial) {
      EXPECT_EQ(out, *serial) << what;
    }
  }
  return ok;
}

struct Stream {
  Bytes z;
  std::vector<std::size_t> joins;  // where each piece after the first starts in z
};

enum class Join { kSyncFlush, kPrimed, kFinalInside };

// zlib pieces of `piece` bytes at `level`, each but the last ended by a sync flush; primed
// pieces start with the 32 KiB before them as a dictionary, so matches reach across the joins;
// kFinalInside ends the first piece with a final block and an empty stored block after it.
Stream zlibPieces(const Bytes& data, std::size_t piece, int level, Join join) {
  Stream s;
  s.z = {0x78, 0x9c};
  for (std::size_t at = 0; at < data.size(); at += piece) {
    std::size_t n = std::min(piece, data.size() - at);
    bool last = at + n == data.size();
    z_stream zs{};
    deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (join == Join::kPrimed && at > 0) {
      std::size_t dict = std::min<std::size_t>(32768, at);
      deflateSetDictionary(&zs, data.data() + at - dict, static_cast<uInt>(dict));
    }
    Bytes out(deflateBound(&zs, n) + 16);
    zs.next_in = const_cast<Bytef*>(data.data() + at);
    zs.avail_in = static_cast<uInt>(n);
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    bool finish = last || (join == Join::kFinalInside && at == 0);
    deflate(&zs, finish ? Z_FINISH : Z_SYNC_FLUSH);
    out.resize(out.size() - zs.avail_out);
    deflateEnd(&zs);
    if (!last && finish) out.insert(out.end(), {0x00, 0x00, 0x00, 0xff, 0xff});
    s.z.insert(s.z.end(), out.begin(), out.end());
    if (!last) s.joins.push_back(s.z.size());
  }
  std::uint32_t adler =
      static_cast<std::uint32_t>(adler32(1, data.data(), static_cast<uInt>(data.size())));
  for (int shift = 24; shift >= 0; shift -= 8)
    s.z.push_back(static_cast<std::uint8_t>(adler >> shift));
  return s;
}

Bytes ourStream(const Bytes& data, std::size_t stride) {
  auto z = zlibRows(
      stride, data.size() / stride,
      [&](std::size_t y0, std::size_t y1, std::uint8_t* out) {
        std::copy(data.begin() + y0 * stride, data.begin() + y1 * stride, out);
      },
      nullptr);
  EXPECT_TRUE(z);
  return z ? *z : Bytes{};
}

TEST(PngPieces, OurStreamsInflateOnEveryThreadAndPieceCountAsOneSerialInflate) {
  const std::size_t stride = 2401;
  Bytes data = imageLike(stride * 600, 1);
  Bytes z = ourStream(data, stride);
  for (unsigned threads : {1u, 2u, 7u, 15u}) {
    ComputePool pool(threads);
    for (std::size_t pieces : {2u, 4u, 15u, 40u}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, " << pieces << " pieces");
      std::size_t cuts = candidateCuts(z, pieces).size();
      EXPECT_GT(cuts, 0u);
      EXPECT_LE(cuts, pieces - 1);
      // Pieces that wait for their place, and pieces that never wait and are left to the
      // second step.
      for (std::chrono::nanoseconds wait :
           {std::chrono::nanoseconds(std::chrono::seconds(1)), std::chrono::nanoseconds(0)}) {
        Bytes out(data.size());
        ASSERT_TRUE(inflatePieces(z, out.data(), out.size(), pieces, pool, wait));
        EXPECT_EQ(out, data);
      }
    }
  }
}

TEST(PngPieces, CutsFallOnlyOnTheEmptyStoredBlocksOfOurStreams) {
  const std::size_t stride = 1000;
  Bytes data = imageLike(stride * 900, 4);
  Bytes z = ourStream(data, stride);
  std::vector<std::size_t> cuts = candidateCuts(z, 8);
  ASSERT_EQ(cuts.size(), 7u);
  for (std::size_t k = 0; k < cuts.size(); ++k) {
    ASSERT_GE(cuts[k], 6u);
    EXPECT_TRUE(
        std::equal(z.begin() + cuts[k] - 4, z.begin() + cuts[k], Bytes{0, 0, 0xff, 0xff}.begin()));
    if (k > 0) {
      EXPECT_GT(cuts[k], cuts[k - 1]);
    }
    // About even by compressed bytes: past its step, and before the next one's end.
    EXPECT_GE(cuts[k], 2 + (z.size() - 6) / 8 * (k + 1));
  }
  EXPECT_TRUE(candidateCuts(z, 1).empty());
}

TEST(PngPieces, SyncFlushedPiecesOfAnyEncoderInflate) {
  ComputePool pool(4);
  Bytes data = imageLike(400000, 2);
  struct Case {
    std::string name;
    int level;
    std::size_t piece;
  };
  // Stored blocks only, fast and slow levels, pieces shorter than a window.
  const Case cases[] = {{"stored", 0, 70000}, {"level 1", 1, 65536}, {"level 9", 9, 20000}};
  for (const Case& c : cases) {
    Stream s = zlibPieces(data, c.piece, c.level, Join::kSyncFlush);
    EXPECT_TRUE(piecesAgreeWithSerial(s.z, data.size(), 4, pool, c.name)) << c.name;
  }
}

TEST(PngPieces, RefusesStreamsThatDoNotCutWhereTheySeemTo) {
  ComputePool pool(4);
  const std::size_t stride = 1000;
  Bytes data = imageLike(stride * 300, 3);
  const Bytes ours = ourStream(data, stride);
  ASSERT_EQ(candidateCuts(ours, 4).size(), 3u);

  struct Case {
    std::string name;
    Bytes z;
    std::size_t size;
  };
  std::vector<Case> cases;
  // Matches reaching back across every join: a serial inflate has the window, a piece not.
  cases.push_back({"primed pieces", zlibPieces(data, 65536, 6, Join::kPrimed).z, data.size()});
  // A final block inside the first piece: the serial inflate stops there.
  cases.push_back(
      {"final block inside", zlibPieces(data, 65536, 6, Join::kFinalInside).z, data.size()});
  // One libdeflate stream has no empty stored block to cut at.
  {
    libdeflate_compressor* c = libdeflate_alloc_compressor(6);
    Bytes z(libdeflate_zlib_compress_bound(c, data.size()));
    z.resize(libdeflate_zlib_compress(c, data.data(), data.size(), z.data(), z.size()));
    libdeflate_free_compressor(c);
    cases.push_back({"no joins", z, data.size()});
  }
  auto tampered = [&](const std::string& name, auto change, std::size_t size) {
    Bytes z = ours;
    change(z);
    cases.push_back({name, z, size});
  };
  auto same = [](Bytes&) {};
  tampered("one byte less expected", same, data.size() - 1);
  tampered("one byte more expected", same, data.size() + 1);
  tampered(
      "wrong Adler-32", [](Bytes& z) { z.back() ^= 1; }, data.size());
  tampered(
      "Adler-32 cut off", [](Bytes& z) { z.resize(z.size() - 2); }, data.size());
  tampered(
      "preset dictionary flag",
      [](Bytes& z) {
        z[1] = 0xbb;  // 0x78bb: FDICT set, check bits still valid
      },
      data.size());
  const std::vector<std::size_t> cuts = candidateCuts(ours, 4);
  tampered(
      "a flipped bit in the second piece", [&](Bytes& z) { z[cuts[0] + 100] ^= 0x10; },
      data.size());
  for (const Case& c : cases) {
    EXPECT_FALSE(piecesAgreeWithSerial(c.z, c.size, 4, pool, c.name)) << c.name;
  }
}

// Stored blocks whose contents hold the bytes 00 00 FF FF: cut there, a piece would end inside
// a block. The walks go on past such cuts to the true joins, and the bytes out are exactly the
// serial inflate's.
TEST(PngPieces, FalseCandidatesInsideBlocksAreWalkedPast) {
  Bytes data = imageLike(600000, 5);
  for (std::size_t at = 500; at + 4 < data.size(); at += 997) {
    data[at] = data[at + 1] = 0;
    data[at + 2] = data[at + 3] = 0xff;
  }
  Stream s = zlibPieces(data, 65536, 0, Join::kSyncFlush);
  std::vector<std::size_t> cuts = candidateCuts(s.z, 4);
  ASSERT_EQ(cuts.size(), 3u);
  std::size_t falseCuts = 0;
  for (std::size_t cut : cuts)
    falseCuts += std::find(s.joins.begin(), s.joins.end(), cut) == s.joins.end();
  ASSERT_GT(falseCuts, 0u) << "the stream does not test a false candidate";
  for (unsigned threads : {1u, 4u}) {
    ComputePool pool(threads);
    EXPECT_TRUE(piecesAgreeWithSerial(s.z, data.size(), 4, pool, "false candidates"));
  }
  // The same data with libdeflate's pieces: the candidates inside its stored blocks too.
  Bytes z = ourStream(data, 1000);
  ASSERT_TRUE(serialInflate(z, data.size()));
  ComputePool pool(4);
  EXPECT_TRUE(piecesAgreeWithSerial(z, data.size(), 4, pool, "our pieces of the same data"));
}

}  // namespace
}  // namespace img::png
