// The scalar unfilter kernels: plain C++ for every machine.
#include "image/png/png_unfilter.hpp"

#include "image/png/png_unfilter_rows.hpp"

namespace img::png {

namespace {

template <int Bpp>
struct ScalarRow {
  static void run(int filter, std::uint8_t* cur, const std::uint8_t* prev, std::size_t n) {
    rows::byFilter<Bpp>(filter, cur, prev, n);
  }
};

void unfilterRow(int bpp, int filter, std::uint8_t* cur, const std::uint8_t* prev, std::size_t n) {
  rows::byPixelSize<ScalarRow>(bpp, filter, cur, prev, n);
}

}  // namespace

const UnfilterKernels kScalarUnfilterKernels = {unfilterRow};

}  // namespace img::png
