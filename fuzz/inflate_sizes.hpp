// The output sizes a fuzz target of a parallel inflate tries on a stream it was given: what the
// stream inflates to and one byte either side, so that the checks on the size are reached.
#pragma once

#include <libdeflate.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// `otherwise` stands for the stream's size where libdeflate does not read it whole within 1 MiB.
inline std::array<std::size_t, 3> sizesToTry(const std::vector<std::uint8_t>& z,
                                             std::size_t otherwise) {
  static libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  static std::vector<std::uint8_t> out(1 << 20);
  std::size_t got = 0;
  if (libdeflate_zlib_decompress(d, z.data(), z.size(), out.data(), out.size(), &got) !=
      LIBDEFLATE_SUCCESS)
    got = otherwise;
  return {got, got + 1, got > 0 ? got - 1 : 0};
}
