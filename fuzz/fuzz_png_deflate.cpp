// The PNG encoder's deflate pieces and the block walker they rely on, on arbitrary bytes:
//  - as data, the joined pieces inflate back to it and do not depend on the thread count, and
//    a walk from join to join counts what each piece inflates to;
//  - as a raw deflate stream, wherever both the walker and libdeflate read it, the walker's
//    final block ends exactly where libdeflate stopped reading.
#include <libdeflate.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/compute_pool.hpp"
#include "image/png/png_deflate.hpp"
#include "image/png/png_deflate_blocks.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkPieces(const std::uint8_t* data, std::size_t size, libdeflate_decompressor* d) {
  static ComputePool pool(3);
  auto serial = img::png::zlibBuffer(data, size, nullptr);
  auto parallel = img::png::zlibBuffer(data, size, &pool);
  check(serial && parallel && *serial == *parallel);
  std::vector<std::uint8_t> out(size + 1);
  std::size_t got = 0;
  check(libdeflate_zlib_decompress(d, serial->data(), serial->size(), out.data(), out.size(),
                                   &got) == LIBDEFLATE_SUCCESS);
  check(got == size && std::equal(data, data + size, out.begin()));
  // Every piece but the last ends on a join, and the walks' counts are the pieces' sizes.
  std::size_t at = 2, counted = 0;
  while (auto w = img::png::walkToJoin(serial->data() + at, serial->size() - 4 - at, 0)) {
    at += w->end;
    counted += w->inflated;
    check(w->inflated == img::png::rowsPerPiece(1));
  }
  check(counted <= size && size - counted <= img::png::rowsPerPiece(1));
}

void checkWalker(const std::uint8_t* data, std::size_t size, libdeflate_decompressor* d) {
  std::optional<img::png::FinalBlock> last = img::png::findFinalBlock(data, size);
  if (last) check(last->headerBit < last->endBit && (last->endBit + 7) / 8 <= size);
  std::vector<std::uint8_t> out(1 << 20);
  std::size_t in = 0, got = 0;
  // The walker may refuse more than libdeflate (it refuses length codes 286 and 287, which
  // libdeflate reads); where both read a stream, they end it at the same place.
  if (libdeflate_deflate_decompress_ex(d, data, size, out.data(), out.size(), &in, &got) ==
          LIBDEFLATE_SUCCESS &&
      last) {
    check((last->endBit + 7) / 8 == in);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  // Pieces are 64 KiB: long inputs reach the joins, short ones stay quick.
  if (size > 0 && data[0] % 2 == 0) {
    std::vector<std::uint8_t> repeated;
    for (int k = 0; k < 40 && size > 1; ++k) repeated.insert(repeated.end(), data + 1, data + size);
    checkPieces(repeated.data(), repeated.size(), d);
  } else {
    checkPieces(data, size, d);
  }
  checkWalker(data, size, d);
  return 0;
}
