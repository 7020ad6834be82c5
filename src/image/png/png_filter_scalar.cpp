// The scalar filter choice: plain C++ for every machine.
#include "image/png/png_filter.hpp"
#include "image/png/png_filter_rows.hpp"

namespace img::png {

namespace {

void bestScalar(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, int bpp,
                std::uint8_t* out, std::uint8_t* scratch) {
  rows::Candidates k{scratch, n};
  // Left neighbours through pointers into the zero lead: an unsigned index i - bpp would
  // wrap below zero.
  rows::candidatesFrom(cur, prev, cur - bpp, prev - bpp, 0, k);
  rows::chooseInto(cur, k, out);
}

}  // namespace

const FilterKernels kScalarFilterKernels = {bestScalar};

}  // namespace img::png
