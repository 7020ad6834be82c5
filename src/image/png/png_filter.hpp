// PNG row filtering: the five filter types and the choice by smallest sum of absolute values,
// with SSE2, portable vector and scalar kernel sets that give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/simd.hpp"

namespace img::png {

// Bytes of readable zeros a row buffer keeps in front of each row, so that the left
// neighbours of the first pixel (and the vector loads reaching back to them) read as zero.
inline constexpr std::size_t kRowLead = 16;

struct FilterKernels {
  // Filters one row of n bytes with each PNG filter type (0 None, 1 Sub, 2 Up, 3 Average,
  // 4 Paeth) and keeps the one whose filtered bytes, read as signed 8-bit numbers, have the
  // smallest sum of absolute values; ties go to the lower type. Writes the type to out[0] and
  // the filtered bytes to out[1..n].
  //   cur, prev: the row and the one above it (all zeros for the first row), each preceded by
  //     kRowLead zero bytes; bpp (1..8) is the filter's bytes per complete pixel.
  //   scratch: 4 * n bytes of working space.
  void (*best)(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, int bpp,
               std::uint8_t* out, std::uint8_t* scratch);
};

// Plain C++ for every machine; the reference the vector sets are tested against.
extern const FilterKernels kScalarFilterKernels;

#if IMG_VECTOR_TYPES
// GCC's portable vector types, for targets without SSE2.
extern const FilterKernels kVectorTypeFilterKernels;
#endif

#if IMG_SSE2
extern const FilterKernels kSse2FilterKernels;
#endif

// The set the encoder uses: SSE2 where the build has it, else the portable vector set.
inline const FilterKernels& filterKernels() {
#if IMG_SSE2
  return kSse2FilterKernels;
#elif IMG_VECTOR_TYPES
  return kVectorTypeFilterKernels;
#else
  return kScalarFilterKernels;
#endif
}

inline void filterRowBest(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, int bpp,
                          std::uint8_t* out, std::uint8_t* scratch) {
  filterKernels().best(cur, prev, n, bpp, out, scratch);
}

}  // namespace img::png
