// Row-aligned pieces compressed by libdeflate and joined at the bit level into one zlib stream.
#include "image/png/png_deflate.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "base/compute_pool.hpp"
#include "image/png/png_deflate_blocks.hpp"

namespace img::png {

namespace {

constexpr int kLevel = 6;
// Raw bytes per piece. Pieces lose the matches into the data before them (about 0.3 % of the
// size at this length) and each costs a compressor's set-up; 64 KiB gives an 800 x 600 RGB
// image 22 pieces, enough for every core with a second round to even them out.
constexpr std::size_t kPieceBytes = 64 * 1024;
// The empty stored block that ends every piece but the last, after its header bits.
constexpr std::uint8_t kEmptyStored[4] = {0x00, 0x00, 0xff, 0xff};

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorDeleter>;

struct Piece {
  std::vector<std::uint8_t> out;
  std::uint32_t adler = 1;
  std::uint32_t crc = 0;
  std::size_t rawBytes = 0;
  bool ok = false;
};

// Turns a complete raw deflate stream into one that continues: the final block's flag is
// cleared and an empty stored block (three zero header bits, byte alignment, LEN 0, NLEN
// 0xffff) follows its end-of-block code.
bool makeContinuable(std::vector<std::uint8_t>& out) {
  std::optional<FinalBlock> last = findFinalBlock(out.data(), out.size());
  if (!last || (last->endBit + 7) / 8 != out.size()) return false;
  out[last->headerBit / 8] &= static_cast<std::uint8_t>(~(1u << (last->headerBit % 8)));
  if (last->endBit % 8 != 0)
    out[last->endBit / 8] &= static_cast<std::uint8_t>((1u << (last->endBit % 8)) - 1);
  out.resize((last->endBit + 3 + 7) / 8, 0);
  out.insert(out.end(), std::begin(kEmptyStored), std::end(kEmptyStored));
  return true;
}

ZlibParts::Part partOf(std::vector<std::uint8_t> bytes) {
  std::uint32_t crc = libdeflate_crc32(0, bytes.data(), bytes.size());
  return {std::move(bytes), crc};
}

}  // namespace

std::size_t rowsPerPiece(std::size_t stride) {
  return std::max<std::size_t>(1, (kPieceBytes + stride / 2) / std::max<std::size_t>(stride, 1));
}

std::size_t ZlibParts::size() const {
  std::size_t total = 0;
  for (const Part& p : parts) total += p.bytes.size();
  return total;
}

std::vector<std::uint8_t> ZlibParts::joined() const {
  std::vector<std::uint8_t> out;
  out.reserve(size());
  for (const Part& p : parts) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
  return out;
}

std::optional<ZlibParts> zlibRowParts(std::size_t stride, std::size_t rows, const RowFiller& fill,
                                      ComputePool* pool) {
  const std::size_t perPiece = rowsPerPiece(stride);
  const std::size_t pieces = std::max<std::size_t>(1, (rows + perPiece - 1) / perPiece);
  std::vector<Piece> parts(pieces);
  std::atomic<std::size_t> next{0};

  // Each thread takes the next piece until none is left, with one compressor and one row
  // buffer of its own.
  auto work = [&](std::size_t) {
    Compressor compressor(libdeflate_alloc_compressor(kLevel));
    if (!compressor) return;
    std::vector<std::uint8_t> raw;
    for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < pieces;) {
      Piece& piece = parts[k];
      std::size_t y0 = k * perPiece, y1 = std::min(rows, y0 + perPiece);
      piece.rawBytes = (y1 - y0) * stride;
      raw.resize(piece.rawBytes);
      if (y1 > y0) fill(y0, y1, raw.data());
      piece.out.resize(libdeflate_deflate_compress_bound(compressor.get(), piece.rawBytes));
      std::size_t written = libdeflate_deflate_compress(compressor.get(), raw.data(),
                                                        piece.rawBytes, piece.out.data(),
                                                        piece.out.size());
      if (written == 0) continue;
      piece.out.resize(written);
      if (k + 1 < pieces && !makeContinuable(piece.out)) continue;
      piece.adler = libdeflate_adler32(1, raw.data(), piece.rawBytes);
      piece.crc = libdeflate_crc32(0, piece.out.data(), piece.out.size());
      piece.ok = true;
    }
  };
  std::size_t threads = pool ? std::min<std::size_t>(pieces, pool->idleThreads() + 1) : 1;
  if (threads > 1) {
    pool->parallelFor(threads, work);
  } else {
    work(0);
  }

  for (const Piece& p : parts)
    if (!p.ok) return std::nullopt;
  ZlibParts stream;
  stream.parts.reserve(pieces + 2);
  // CMF: deflate with a 32 KiB window; FLG: default compression level, check bits.
  stream.parts.push_back(partOf({0x78, 0x9c}));
  uLong adler = 1;
  for (Piece& p : parts) {
    adler = adler32_combine(adler, p.adler, static_cast<z_off_t>(p.rawBytes));
    stream.parts.push_back({std::move(p.out), p.crc});
  }
  stream.parts.push_back(
      partOf({static_cast<std::uint8_t>(adler >> 24), static_cast<std::uint8_t>(adler >> 16),
              static_cast<std::uint8_t>(adler >> 8), static_cast<std::uint8_t>(adler)}));
  return stream;
}

std::optional<std::vector<std::uint8_t>> zlibRows(std::size_t stride, std::size_t rows,
                                                  const RowFiller& fill, ComputePool* pool) {
  std::optional<ZlibParts> stream = zlibRowParts(stride, rows, fill, pool);
  if (!stream) return std::nullopt;
  return stream->joined();
}

std::optional<std::vector<std::uint8_t>> zlibBuffer(const std::uint8_t* data, std::size_t size,
                                                    ComputePool* pool) {
  return zlibRows(1, size, [data](std::size_t b0, std::size_t b1, std::uint8_t* out) {
    std::memcpy(out, data + b0, b1 - b0);
  }, pool);
}

}  // namespace img::png
