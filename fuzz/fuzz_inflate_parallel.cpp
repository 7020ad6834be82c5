// The piece-by-piece inflate against one serial inflate. The input's first byte picks the form
// and, in its upper bits, how many pieces to ask for:
//  - even: the rest is data, compressed by our encoder's pieces, then changed as the next input
//    bytes say: one byte flipped, or the bytes of an empty stored block's length written over
//    the stream, a false join where the pieces may cut;
//  - odd: the rest is a zlib stream taken as it stands, inflated to a size near what it holds.
// Whenever the pieces say they inflated, the bytes are exactly what the serial inflate gives; an
// unchanged stream of our encoder with a join past the first cut always inflates in pieces.
#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/compute_pool.hpp"
#include "image/png/png_deflate.hpp"
#include "image/png/png_deflate_blocks.hpp"
#include "image/png/png_pieces.hpp"
#include "inflate_sizes.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

void check(bool ok) {
  if (!ok) std::abort();
}

void compare(const Bytes& z, std::size_t size, std::size_t pieces, bool mustInflate) {
  static ComputePool pool(3);
  static libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  Bytes parts(size), serial(size);
  bool ok = img::png::inflatePieces(z, parts.data(), parts.size(), pieces, pool);
  bool serialOk = libdeflate_zlib_decompress(d, z.data(), z.size(), serial.data(), serial.size(),
                                             nullptr) == LIBDEFLATE_SUCCESS;
  if (mustInflate) check(ok);
  if (ok) check(serialOk && parts == serial);
}

// The last join of one of our streams, found by walking it from the start; 0 when none.
std::size_t lastJoin(const Bytes& z) {
  std::size_t at = 2, last = 0;
  while (auto w = img::png::walkToJoin(z.data() + at, z.size() - 4 - at, 0)) {
    at += w->end;
    last = at;
  }
  return last;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const std::size_t pieces = 2 + data[0] / 2 % 16;
  if (data[0] % 2 == 0) {
    // Repeated so that the data spans several 64 KiB pieces.
    Bytes raw;
    const std::uint8_t* body = data + 5;
    std::size_t n = size - 5;
    for (int k = 0; k < 60 && n > 0; ++k) raw.insert(raw.end(), body, body + n);
    if (raw.size() < 2) return 0;
    auto z = img::png::zlibBuffer(raw.data(), raw.size(), nullptr);
    check(z.has_value());
    std::vector<std::size_t> cuts = img::png::candidateCuts(*z, pieces);
    compare(*z, raw.size(), pieces, !cuts.empty() && cuts.front() <= lastJoin(*z));
    std::size_t at = (std::size_t{data[1]} << 16 | std::size_t{data[2]} << 8 | data[3]) % z->size();
    if (data[4] % 2 == 0 && z->size() - at > 4) {
      static const std::uint8_t kJoin[4] = {0x00, 0x00, 0xff, 0xff};
      std::memcpy(z->data() + at, kJoin, sizeof kJoin);
    } else {
      (*z)[at] ^= static_cast<std::uint8_t>(data[4] | 1);
    }
    compare(*z, raw.size(), pieces, false);
    return 0;
  }
  Bytes z(data + 1, data + size);
  for (std::size_t want : sizesToTry(z, z.size())) compare(z, want, pieces, false);
  return 0;
}
