// The PNG decoder's unfilter kernels: an SSE2 set and a scalar set that give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/simd.hpp"

namespace img::png {

struct UnfilterKernels {
  // Undoes filter type `filter` (0..4) on the n bytes of cur, in place. prev is the unfiltered
  // row above, or null for the first row of a pass (whose row above counts as zeros); bpp is
  // the filter's bytes per complete pixel: 1, 2, 3, 4, 6 or 8.
  void (*row)(int bpp, int filter, std::uint8_t* cur, const std::uint8_t* prev, std::size_t n);
};

// Plain C++ for every machine; the reference the vector set is tested against.
extern const UnfilterKernels kScalarUnfilterKernels;

#if IMG_SSE2
extern const UnfilterKernels kSse2UnfilterKernels;
#endif

// The set the decoder uses: the vector one where the build has it.
inline const UnfilterKernels& unfilterKernels() {
#if IMG_SSE2
  return kSse2UnfilterKernels;
#else
  return kScalarUnfilterKernels;
#endif
}

}  // namespace img::png
