// Whole-buffer and split zlib compression of PNG image data.
#include "image/png/png_deflate.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

#include "base/compute_pool.hpp"

namespace img::png {

namespace {

constexpr int kLevel = 6;
constexpr std::size_t kWindow = 32768;
// Below this a piece costs more in set-up and lost matches than its thread saves.
constexpr std::size_t kMinPiece = 128 * 1024;
// zlib at level 6 takes 2 to 3.3 times as long as libdeflate here (hard to easy data), so
// splitting pays only from about four threads; with fewer, one libdeflate call is faster.
constexpr unsigned kMinSplitWorkers = 4;
// Pieces compress at different speeds; two per thread keep the threads busy to the end.
constexpr std::size_t kPiecesPerWorker = 2;

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorDeleter>;

// A raw-deflate zlib stream, ended on destruction.
class RawDeflater {
 public:
  RawDeflater() {
    ok_ = deflateInit2(&stream_, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~RawDeflater() {
    if (ok_) deflateEnd(&stream_);
  }
  RawDeflater(const RawDeflater&) = delete;
  RawDeflater& operator=(const RawDeflater&) = delete;

  bool ok() const { return ok_; }
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
  bool ok_ = false;
};

struct Piece {
  std::vector<std::uint8_t> out;
  std::uint32_t adler = 1;
  bool ok = false;
};

// Deflates data[begin, end) after priming with up to a window of the bytes before it.
void deflatePiece(const std::uint8_t* data, std::size_t begin, std::size_t end, bool last,
                  Piece& piece) {
  RawDeflater deflater;
  if (!deflater.ok()) return;
  z_stream& s = deflater.stream();
  if (begin > 0) {
    std::size_t dict = std::min(kWindow, begin);
    if (deflateSetDictionary(&s, data + begin - dict, static_cast<uInt>(dict)) != Z_OK) return;
  }
  std::size_t size = end - begin;
  // The bound is for Z_FINISH; a sync flush adds an empty stored block of at most 6 bytes.
  piece.out.resize(deflateBound(&s, static_cast<uLong>(size)) + 16);
  s.next_in = const_cast<Bytef*>(data + begin);
  s.avail_in = static_cast<uInt>(size);
  s.next_out = piece.out.data();
  s.avail_out = static_cast<uInt>(piece.out.size());
  int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  int rc = deflate(&s, flush);
  if (last ? rc != Z_STREAM_END : (rc != Z_OK || s.avail_in != 0 || s.avail_out == 0)) return;
  piece.out.resize(piece.out.size() - s.avail_out);
  piece.adler = static_cast<std::uint32_t>(adler32(1, data + begin, static_cast<uInt>(size)));
  piece.ok = true;
}

void putBigEndian32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

std::optional<std::vector<std::uint8_t>> zlibWhole(const std::uint8_t* data, std::size_t size) {
  Compressor compressor(libdeflate_alloc_compressor(kLevel));
  if (!compressor) return std::nullopt;
  std::vector<std::uint8_t> out(libdeflate_zlib_compress_bound(compressor.get(), size));
  std::size_t written =
      libdeflate_zlib_compress(compressor.get(), data, size, out.data(), out.size());
  if (written == 0) return std::nullopt;
  out.resize(written);
  return out;
}

std::optional<std::vector<std::uint8_t>> zlibSplit(const std::uint8_t* data, std::size_t size,
                                                   std::size_t pieces) {
  pieces = std::clamp<std::size_t>(pieces, 1, std::max<std::size_t>(size, 1));
  // zlib counts input in 32-bit units; keep every piece well inside that.
  constexpr std::size_t kMaxPiece = std::size_t{1} << 30;
  pieces = std::max(pieces, (size + kMaxPiece - 1) / kMaxPiece);
  std::vector<Piece> parts(pieces);
  auto bound = [&](std::size_t k) { return size / pieces * k + std::min(k, size % pieces); };
  ComputePool::shared().parallelFor(pieces, [&](std::size_t k) {
    deflatePiece(data, bound(k), bound(k + 1), k + 1 == pieces, parts[k]);
  });

  std::size_t total = 2 + 4;
  for (const Piece& p : parts) {
    if (!p.ok) return std::nullopt;
    total += p.out.size();
  }
  std::vector<std::uint8_t> out;
  out.reserve(total);
  // CMF: deflate with a 32 KiB window; FLG: default compression level, check bits.
  out.push_back(0x78);
  out.push_back(0x9c);
  uLong adler = 1;
  for (std::size_t k = 0; k < pieces; ++k) {
    out.insert(out.end(), parts[k].out.begin(), parts[k].out.end());
    adler = adler32_combine(adler, parts[k].adler, static_cast<z_off_t>(bound(k + 1) - bound(k)));
  }
  putBigEndian32(out, static_cast<std::uint32_t>(adler));
  return out;
}

std::size_t splitPieces(std::size_t size, unsigned workers) {
  if (workers < kMinSplitWorkers) return 1;
  return std::clamp<std::size_t>(size / kMinPiece, 1, std::size_t{workers} * kPiecesPerWorker);
}

std::optional<std::vector<std::uint8_t>> zlibCompress(const std::uint8_t* data, std::size_t size) {
  std::size_t pieces = splitPieces(size, ComputePool::shared().threadCount());
  if (pieces < 2) return zlibWhole(data, size);
  return zlibSplit(data, size, pieces);
}

}  // namespace img::png
