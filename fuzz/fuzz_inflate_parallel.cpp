// The piece-by-piece inflate against one serial inflate. The input's first byte picks the form:
//  - even: the rest is data, compressed by our encoder's pieces with their index, then one
//    byte of the stream or of the index changed as the next input bytes say;
//  - odd: the rest is an index body (its first byte its length in four-byte numbers) and a
//    zlib stream taken as they stand.
// Whenever the pieces say they inflated, the bytes are exactly what the serial inflate gives.
#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/compute_pool.hpp"
#include "image/png_deflate.hpp"
#include "image/png_pieces.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

void check(bool ok) {
  if (!ok) std::abort();
}

void compare(const Bytes& z, const img::png::PieceIndex& index, std::size_t size, bool mustInflate) {
  static ComputePool pool(3);
  static libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  Bytes pieces(size), serial(size);
  bool ok = img::png::inflatePieces(z, index, pieces.data(), pieces.size(), pool);
  bool serialOk = libdeflate_zlib_decompress(d, z.data(), z.size(), serial.data(), serial.size(),
                                             nullptr) == LIBDEFLATE_SUCCESS;
  if (mustInflate) check(ok);
  if (ok) check(serialOk && pieces == serial);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  if (data[0] % 2 == 0) {
    // Repeated so that the data spans several 64 KiB pieces.
    Bytes raw;
    const std::uint8_t* body = data + 4;
    std::size_t n = size - 4;
    for (int k = 0; k < 60 && n > 0; ++k) raw.insert(raw.end(), body, body + n);
    if (raw.size() < 2) return 0;
    img::png::PieceIndex index;
    auto z = img::png::zlibRows(
        1, raw.size(),
        [&](std::size_t b0, std::size_t b1, std::uint8_t* out) {
          std::copy(raw.begin() + b0, raw.begin() + b1, out);
        },
        nullptr, &index);
    check(z.has_value());
    compare(*z, index, raw.size(), index.deflateBytes.size() > 0);
    // One change: a byte of the stream, or a piece length moved by a little.
    std::size_t at = (std::size_t{data[1]} << 8 | data[2]) * 97 % z->size();
    if (data[3] % 4 == 0 && !index.deflateBytes.empty()) {
      std::uint32_t& len = index.deflateBytes[at % index.deflateBytes.size()];
      len += static_cast<std::int8_t>(data[3]) / 4;
    } else {
      (*z)[at] ^= static_cast<std::uint8_t>(data[3] | 1);
    }
    compare(*z, index, raw.size(), false);
    return 0;
  }
  std::size_t words = data[1];
  std::size_t indexBytes = std::min(size - 2, 4 * words);
  std::optional<img::png::PieceIndex> index =
      img::png::readPieceIndex({data + 2, indexBytes});
  if (!index) return 0;
  Bytes z(data + 2 + indexBytes, data + size);
  // Sizes near what the index says, so that the pieces' checks are reached.
  std::size_t pieces = index->deflateBytes.size() + 1;
  if (index->rawBytes > (1u << 20) / pieces) return 0;
  for (std::size_t extra : {std::size_t{1}, std::size_t{index->rawBytes}})
    compare(z, *index, index->rawBytes * (pieces - 1) + extra, false);
  return 0;
}
