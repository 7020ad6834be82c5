// Parallel inflate of indexed pieces: each piece but the last is checked to end on a block
// boundary, then inflated alone with a final empty stored block put after it.
#include "image/png_pieces.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "base/compute_pool.hpp"
#include "image/png_deflate_blocks.hpp"
#include "image/png_format.hpp"

namespace img::png {

namespace {

// A final stored block of no bytes: the header bits 1, 00, then LEN 0 and NLEN 0xffff.
constexpr std::uint8_t kFinalEmpty[5] = {0x01, 0x00, 0x00, 0xff, 0xff};
constexpr std::size_t kZlibHeader = 2, kAdlerBytes = 4;

struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};
using Decompressor = std::unique_ptr<libdeflate_decompressor, DecompressorDeleter>;

void putBig32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The zlib header as libdeflate accepts it: deflate, a window of at most 32 KiB, valid check
// bits, no preset dictionary.
bool headerAccepted(const std::uint8_t* z) {
  return (z[0] & 0x0f) == 8 && (z[0] >> 4) <= 7 && (z[0] * 256 + z[1]) % 31 == 0 &&
         (z[1] & 0x20) == 0;
}

struct PieceResult {
  std::uint32_t adler = 1;
  std::size_t end = 0;  // for the last piece: where its deflate data end in the stream
  bool ok = false;
};

}  // namespace

std::vector<std::uint8_t> writePieceIndex(const PieceIndex& index) {
  std::vector<std::uint8_t> body;
  putBig32(body, index.rawBytes);
  for (std::uint32_t n : index.deflateBytes) putBig32(body, n);
  return body;
}

std::optional<PieceIndex> readPieceIndex(std::span<const std::uint8_t> body) {
  if (body.size() < 8 || body.size() % 4 != 0) return std::nullopt;
  PieceIndex index;
  index.rawBytes = be32(body.data());
  for (std::size_t at = 4; at < body.size(); at += 4) index.deflateBytes.push_back(be32(&body[at]));
  if (index.rawBytes == 0) return std::nullopt;
  return index;
}

bool inflatePieces(std::span<const std::uint8_t> zlib, const PieceIndex& index,
                   std::uint8_t* out, std::size_t outSize, ComputePool& pool) {
  const std::size_t joins = index.deflateBytes.size();
  const std::size_t pieces = joins + 1;
  // Every piece but the last inflates to rawBytes; the last to what is left, at least a byte.
  if (joins == 0 || outSize / index.rawBytes < joins ||
      outSize - joins * std::size_t{index.rawBytes} == 0)
    return false;
  if (zlib.size() < kZlibHeader + kAdlerBytes || !headerAccepted(zlib.data())) return false;
  std::vector<std::size_t> starts(pieces);
  starts[0] = kZlibHeader;
  for (std::size_t k = 0; k < joins; ++k) {
    if (index.deflateBytes[k] == 0 || zlib.size() - starts[k] <= index.deflateBytes[k])
      return false;
    starts[k + 1] = starts[k] + index.deflateBytes[k];
  }

  std::vector<PieceResult> results(pieces);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&](std::size_t) {
    Decompressor inflater(libdeflate_alloc_decompressor());
    if (!inflater) {
      failed = true;
      return;
    }
    std::vector<std::uint8_t> copy;
    for (std::size_t k; !failed && (k = next.fetch_add(1, std::memory_order_relaxed)) < pieces;) {
      PieceResult& r = results[k];
      std::uint8_t* dst = out + k * std::size_t{index.rawBytes};
      const std::size_t rawBytes = k < joins ? index.rawBytes : outSize - joins * index.rawBytes;
      const std::uint8_t* in = zlib.data() + starts[k];
      std::size_t consumed = 0;
      if (k < joins) {
        const std::size_t n = index.deflateBytes[k];
        // Whole blocks up to the piece's end, none final: a serial inflate reaches the next
        // piece at a block boundary, where the empty block put here makes this one's end.
        if (!endsOnBlockBoundary(in, n)) {
          failed = true;
          break;
        }
        copy.assign(in, in + n);
        copy.insert(copy.end(), std::begin(kFinalEmpty), std::end(kFinalEmpty));
        if (libdeflate_deflate_decompress_ex(inflater.get(), copy.data(), copy.size(), dst,
                                             rawBytes, &consumed, nullptr) != LIBDEFLATE_SUCCESS ||
            consumed != copy.size()) {
          failed = true;
          break;
        }
      } else {
        std::size_t available = zlib.size() - starts[k];
        if (libdeflate_deflate_decompress_ex(inflater.get(), in, available, dst, rawBytes,
                                             &consumed, nullptr) != LIBDEFLATE_SUCCESS ||
            available - consumed < kAdlerBytes) {
          failed = true;
          break;
        }
        r.end = starts[k] + consumed;
      }
      r.adler = libdeflate_adler32(1, dst, rawBytes);
      r.ok = true;
    }
  };
  std::size_t threads = std::min<std::size_t>(pieces, pool.idleThreads() + 1);
  if (threads > 1) {
    pool.parallelFor(threads, work);
  } else {
    work(0);
  }
  if (failed) return false;
  uLong adler = 1;
  for (std::size_t k = 0; k < pieces; ++k) {
    if (!results[k].ok) return false;
    std::size_t rawBytes = k < joins ? index.rawBytes : outSize - joins * index.rawBytes;
    adler = adler32_combine(adler, results[k].adler, static_cast<z_off_t>(rawBytes));
  }
  return be32(zlib.data() + results[joins].end) == static_cast<std::uint32_t>(adler);
}

}  // namespace img::png
