// The encoder's filter choice on arbitrary rows: the first byte picks the pixel size and splits
// the rest into the row above and the row. Each vector set gives the scalar set's bytes, the type
// is one of the five, and the decoder's unfilter of what was chosen gives the row back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "image/png/png_filter.hpp"
#include "image/png/png_unfilter.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace img::png;
  if (size < 1) return 0;
  static const int kPixelBytes[] = {1, 2, 3, 4, 6, 8};
  const int bpp = kPixelBytes[data[0] % 6];
  const std::size_t n = (size - 1) / 2;
  if (n == 0) return 0;
  // Each row behind its zero lead, in a buffer of its own so that the sanitizer sees any read
  // past either end.
  std::vector<std::uint8_t> prev(kRowLead + n, 0), cur(kRowLead + n, 0);
  std::memcpy(prev.data() + kRowLead, data + 1, n);
  std::memcpy(cur.data() + kRowLead, data + 1 + n, n);

  std::vector<std::uint8_t> scalar(n + 1), scratch(4 * n);
  kScalarFilterKernels.best(cur.data() + kRowLead, prev.data() + kRowLead, n, bpp, scalar.data(),
                            scratch.data());
  check(scalar[0] < 5);
  auto sameAsScalar = [&](const FilterKernels& kernels) {
    std::vector<std::uint8_t> got(n + 1), gotScratch(4 * n);
    kernels.best(cur.data() + kRowLead, prev.data() + kRowLead, n, bpp, got.data(),
                 gotScratch.data());
    check(got == scalar);
  };
#if IMG_VECTOR_TYPES
  sameAsScalar(kVectorTypeFilterKernels);
#endif
#if IMG_SSE2
  sameAsScalar(kSse2FilterKernels);
#endif
  std::vector<std::uint8_t> row(scalar.begin() + 1, scalar.end());
  kScalarUnfilterKernels.row(bpp, scalar[0], row.data(), prev.data() + kRowLead, n);
  check(std::memcmp(row.data(), cur.data() + kRowLead, n) == 0);
  return 0;
}
