// The scalar unfilter kernels: plain C++ for every machine.
#include "image/png/png_unfilter.hpp"

#include "image/png/png_unfilter_rows.hpp"

namespace img::png {

namespace {

template <int Bpp>
struct ScalarRow {
  static void run(int filter, std::uint8_t* cur, const std::uint8_t* prev, std::size_t n) {
    switch (filter) {
      case 1:
        return rows::sub<Bpp>(cur, n);
      case 2:
        return rows::up(cur, prev, n);
      case 3:
        return rows::average<Bpp>(cur, prev, n);
      case 4:
        return rows::paethRow<Bpp>(cur, prev, n);
      default:
        return;
    }
  }
};

void unfilterRow(int bpp, int filter, std::uint8_t* cur, const std::uint8_t* prev, std::size_t n) {
  rows::byPixelSize<ScalarRow>(bpp, filter, cur, prev, n);
}

}  // namespace

const UnfilterKernels kScalarUnfilterKernels = {unfilterRow};

}  // namespace img::png
