// The speculative parallel inflate against one serial inflate. The input's first byte picks the
// form, and in its upper bits the chunk size and the thread count:
//  - even: the rest is data, repeated into a few KiB, compressed by zlib at the level and with
//    the strategy the next two bytes pick, then one byte changed as the next three say (none
//    when the change is zero);
//  - odd: the rest is a zlib stream taken as it stands, inflated to a size near what it holds.
// Whenever the speculation says it inflated, the bytes are exactly what the serial inflate gives.
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/compute_pool.hpp"
#include "image/png/png_inflate_speculative.hpp"
#include "inflate_sizes.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

void check(bool ok) {
  if (!ok) std::abort();
}

void compare(const Bytes& z, std::size_t size, unsigned threads, std::size_t chunk) {
  static ComputePool pool(3);
  static libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  Bytes fast(size), serial(size);
  bool ok = img::png::inflateSpeculative(z, fast.data(), size, pool, threads, chunk);
  bool serialOk = libdeflate_zlib_decompress(d, z.data(), z.size(), serial.data(), size, nullptr) ==
                  LIBDEFLATE_SUCCESS;
  if (ok) check(serialOk && fast == serial);
}

Bytes zlibOf(const Bytes& raw, int level, int strategy) {
  z_stream zs{};
  check(deflateInit2(&zs, level, Z_DEFLATED, 15, 8, strategy) == Z_OK);
  Bytes out(compressBound(static_cast<uLong>(raw.size())));
  zs.next_in = const_cast<std::uint8_t*>(raw.data());
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  check(deflate(&zs, Z_FINISH) == Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 7) return 0;
  const std::size_t chunk = std::size_t{16} << (data[0] >> 1 & 7);
  const unsigned threads = data[0] & 0x10 ? 3 : 1;
  if (data[0] % 2 == 0) {
    constexpr int kStrategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    const int level = data[1] % 10, strategy = kStrategies[data[2] % 5];
    // Repeated, with a changing byte, so that the stream spans many chunks and blocks.
    Bytes raw;
    const std::uint8_t* body = data + 6;
    const std::size_t n = size - 6;
    for (int k = 0; raw.size() < 24000 && k < 400; ++k) {
      raw.insert(raw.end(), body, body + n);
      raw.push_back(static_cast<std::uint8_t>(k * 37));
    }
    Bytes z = zlibOf(raw, level, strategy);
    compare(z, raw.size(), threads, chunk);
    if (data[5] != 0) {
      z[(std::size_t{data[3]} << 8 | data[4]) % z.size()] ^= data[5];
      compare(z, raw.size(), threads, chunk);
    }
    return 0;
  }
  Bytes z(data + 1, data + size);
  for (std::size_t want : sizesToTry(z, z.size() * 2)) compare(z, want, threads, chunk);
  return 0;
}
