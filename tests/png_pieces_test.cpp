// Tests of the piece-by-piece inflate: the same bytes as one serial inflate on every thread
// count, and a refusal (never different bytes) for every stream the index does not describe.
#include "image/png_pieces.hpp"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "base/compute_pool.hpp"
#include "image/png_deflate.hpp"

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
bool piecesAgreeWithSerial(const Bytes& z, const PieceIndex& index, std::size_t size,
                           ComputePool& pool, const std::string& what) {
  Bytes out(size);
  bool ok = inflatePieces(z, index, out.data(), out.size(), pool);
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
  PieceIndex index;
};

enum class Join { kSyncFlush, kPrimed, kFinalInside };

// zlib pieces of `piece` bytes at `level`, each but the last ended by a sync flush; primed
// pieces start with the 32 KiB before them as a dictionary, so matches reach across the joins;
// kFinalInside ends the first piece with a final block and an empty stored block after it.
Stream zlibPieces(const Bytes& data, std::size_t piece, int level, Join join) {
  Stream s;
  s.z = {0x78, 0x9c};
  s.index.rawBytes = static_cast<std::uint32_t>(piece);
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
    if (!last) s.index.deflateBytes.push_back(static_cast<std::uint32_t>(out.size()));
    s.z.insert(s.z.end(), out.begin(), out.end());
  }
  std::uint32_t adler = static_cast<std::uint32_t>(
      adler32(1, data.data(), static_cast<uInt>(data.size())));
  for (int shift = 24; shift >= 0; shift -= 8) s.z.push_back(static_cast<std::uint8_t>(adler >> shift));
  return s;
}

Stream ourPieces(const Bytes& data, std::size_t stride) {
  Stream s;
  auto z = zlibRows(
      stride, data.size() / stride,
      [&](std::size_t y0, std::size_t y1, std::uint8_t* out) {
        std::copy(data.begin() + y0 * stride, data.begin() + y1 * stride, out);
      },
      nullptr, &s.index);
  EXPECT_TRUE(z);
  if (z) s.z = std::move(*z);
  return s;
}

TEST(PngPieces, OurStreamsInflateOnEveryThreadCountAsOneSerialInflate) {
  const std::size_t stride = 2401;
  Bytes data = imageLike(stride * 600, 1);
  Stream s = ourPieces(data, stride);
  ASSERT_GT(s.index.deflateBytes.size(), 10u);
  for (unsigned threads : {1u, 2u, 7u, 15u}) {
    ComputePool pool(threads);
    Bytes out(data.size());
    ASSERT_TRUE(inflatePieces(s.z, s.index, out.data(), out.size(), pool)) << threads;
    EXPECT_EQ(out, data) << threads << " threads";
  }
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
    EXPECT_TRUE(piecesAgreeWithSerial(s.z, s.index, data.size(), pool, c.name)) << c.name;
  }
}

TEST(PngPieces, RefusesWhatTheIndexDoesNotDescribe) {
  ComputePool pool(4);
  const std::size_t stride = 1000;
  Bytes data = imageLike(stride * 300, 3);
  Stream ours = ourPieces(data, stride);
  ASSERT_GE(ours.index.deflateBytes.size(), 3u);

  struct Case {
    std::string name;
    Stream stream;
  };
  std::vector<Case> cases;
  // Matches reaching back across every join: a serial inflate has the window, a piece not.
  cases.push_back({"primed pieces", zlibPieces(data, 65536, 6, Join::kPrimed)});
  // A final block inside the first piece: the serial inflate stops there.
  cases.push_back({"final block inside", zlibPieces(data, 65536, 6, Join::kFinalInside)});
  auto tampered = [&](const std::string& name, auto change) {
    Stream s = ours;
    change(s);
    cases.push_back({name, s});
  };
  tampered("first join a byte early", [](Stream& s) { --s.index.deflateBytes[0]; });
  tampered("first join a byte late", [](Stream& s) { ++s.index.deflateBytes[0]; });
  tampered("second join moved by one", [](Stream& s) {
    --s.index.deflateBytes[0];
    ++s.index.deflateBytes[1];
  });
  tampered("raw piece one byte shorter", [](Stream& s) { --s.index.rawBytes; });
  tampered("raw piece one byte longer", [](Stream& s) { ++s.index.rawBytes; });
  tampered("a join missing", [](Stream& s) {
    s.index.deflateBytes[1] += s.index.deflateBytes[2];
    s.index.deflateBytes.erase(s.index.deflateBytes.begin() + 2);
  });
  tampered("joins past the end", [](Stream& s) { s.index.deflateBytes.push_back(1u << 30); });
  tampered("wrong Adler-32", [](Stream& s) { s.z.back() ^= 1; });
  tampered("Adler-32 cut off", [](Stream& s) { s.z.resize(s.z.size() - 2); });
  tampered("preset dictionary flag", [](Stream& s) {
    s.z[1] = 0xbb;  // 0x78bb: FDICT set, check bits still valid
  });
  tampered("a flipped bit in the second piece", [](Stream& s) {
    s.z[2 + s.index.deflateBytes[0] + 100] ^= 0x10;
  });
  for (const Case& c : cases) {
    EXPECT_FALSE(piecesAgreeWithSerial(c.stream.z, c.stream.index, data.size(), pool, c.name))
        << c.name;
  }
}

TEST(PngPieces, IndexRoundTripsAndRefusesShortBodies) {
  PieceIndex index{65536, {1000, 2000, 3}};
  std::optional<PieceIndex> back = readPieceIndex(writePieceIndex(index));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rawBytes, index.rawBytes);
  EXPECT_EQ(back->deflateBytes, index.deflateBytes);
  const Bytes refused[] = {{}, {0, 1, 0, 0}, {0, 1, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 5}};
  for (const Bytes& body : refused) EXPECT_FALSE(readPieceIndex(body)) << body.size();
}

}  // namespace
}  // namespace img::png
