// Row-aligned pieces compressed by libdeflate and joined at the bit level into one zlib stream.
#include "image/png/png_deflate.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/compute_pool.hpp"
#include "image/png/png_deflate_blocks.hpp"
#include "image/spread.hpp"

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

// Slots start on their own cache lines.
constexpr std::size_t kSlotAlign = 64;

struct Piece {
  std::uint8_t* slot = nullptr;
  std::size_t size = 0;
  std::uint32_t adler = 1;
  std::uint32_t crc = 0;
  std::size_t rawBytes = 0;
  bool ok = false;
};

// The bytes makeContinuable may add after a piece: a byte for the stored block's header bits
// and the four of its length.
constexpr std::size_t kContinuationBytes = 1 + sizeof kEmptyStored;

// Turns a complete raw deflate stream of `size` bytes at `out` into one that continues: the
// final block's flag is cleared and an empty stored block (three zero header bits, byte
// alignment, LEN 0, NLEN 0xffff) follows its end-of-block code. Returns the new size, or 0 when
// the stream does not end on its final block; writes at most kContinuationBytes past size.
std::size_t makeContinuable(std::uint8_t* out, std::size_t size) {
  std::optional<FinalBlock> last = findFinalBlock(out, size);
  if (!last || (last->endBit + 7) / 8 != size) return 0;
  out[last->headerBit / 8] &= static_cast<std::uint8_t>(~(1u << (last->headerBit % 8)));
  if (last->endBit % 8 != 0)
    out[last->endBit / 8] &= static_cast<std::uint8_t>((1u << (last->endBit % 8)) - 1);
  std::size_t headerEnd = (last->endBit + 3 + 7) / 8;
  if (headerEnd > size) out[size] = 0;
  std::memcpy(out + headerEnd, kEmptyStored, sizeof kEmptyStored);
  return headerEnd + sizeof kEmptyStored;
}

std::size_t roundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

std::size_t rowsPerPiece(std::size_t stride) {
  return std::max<std::size_t>(1, (kPieceBytes + stride / 2) / std::max<std::size_t>(stride, 1));
}

std::size_t ZlibParts::size() const {
  std::size_t total = 0;
  for (const Part& p : parts) total += p.size;
  return total;
}

std::vector<std::uint8_t> ZlibParts::joined() const {
  std::vector<std::uint8_t> out;
  out.reserve(size());
  for (const Part& p : parts) out.insert(out.end(), p.data, p.data + p.size);
  return out;
}

std::optional<ZlibParts> zlibRowParts(std::size_t stride, std::size_t rows, const RowFiller& fill,
                                      ComputePool* pool) {
  const std::size_t perPiece = rowsPerPiece(stride);
  const std::size_t pieces = std::max<std::size_t>(1, (rows + perPiece - 1) / perPiece);
  std::vector<Piece> parts(pieces);
  // The header's slot, the pieces' (each as large as the most a piece can take), the Adler-32's.
  const std::size_t slotBytes =
      roundUp(libdeflate_deflate_compress_bound(nullptr, perPiece * stride) + kContinuationBytes,
              kSlotAlign);
  ZlibParts stream;
  stream.buffer = std::make_unique_for_overwrite<std::uint8_t[]>((pieces + 2) * slotBytes);
  std::uint8_t* const slots = stream.buffer.get();
  for (std::size_t k = 0; k < pieces; ++k) parts[k].slot = slots + (k + 1) * slotBytes;

  // Each thread takes the next piece until none is left, with one compressor and one row
  // buffer of its own.
  const std::size_t threads = pool ? freeThreads(*pool) : 1;
  claimInTurn(pool, threads, pieces, [&](auto claim) {
    Compressor compressor(libdeflate_alloc_compressor(kLevel));
    if (!compressor) return;
    std::vector<std::uint8_t> raw;
    for (std::size_t k; (k = claim()) < pieces;) {
      Piece& piece = parts[k];
      std::size_t y0 = k * perPiece, y1 = std::min(rows, y0 + perPiece);
      piece.rawBytes = (y1 - y0) * stride;
      raw.resize(piece.rawBytes);
      if (y1 > y0) fill(y0, y1, raw.data());
      piece.size = libdeflate_deflate_compress(compressor.get(), raw.data(), piece.rawBytes,
                                               piece.slot, slotBytes - kContinuationBytes);
      if (piece.size == 0) continue;
      if (k + 1 < pieces && (piece.size = makeContinuable(piece.slot, piece.size)) == 0) continue;
      piece.adler = libdeflate_adler32(1, raw.data(), piece.rawBytes);
      piece.crc = libdeflate_crc32(0, piece.slot, piece.size);
      piece.ok = true;
    }
  });

  for (const Piece& p : parts)
    if (!p.ok) return std::nullopt;
  auto putPart = [&stream](std::uint8_t* data, std::size_t size) {
    stream.parts.push_back({data, size, libdeflate_crc32(0, data, size)});
  };
  stream.parts.reserve(pieces + 2);
  // CMF: deflate with a 32 KiB window; FLG: default compression level, check bits.
  slots[0] = 0x78;
  slots[1] = 0x9c;
  putPart(slots, 2);
  uLong adler = 1;
  for (const Piece& p : parts) {
    adler = adler32_combine(adler, p.adler, static_cast<z_off_t>(p.rawBytes));
    stream.parts.push_back({p.slot, p.size, p.crc});
  }
  std::uint8_t* trailer = slots + (pieces + 1) * slotBytes;
  for (int k = 0; k < 4; ++k) trailer[k] = static_cast<std::uint8_t>(adler >> (24 - 8 * k));
  putPart(trailer, 4);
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
