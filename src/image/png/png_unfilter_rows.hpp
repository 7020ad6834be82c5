// The scalar unfilter of one row, by filter type, for both kernel sets: the vector set keeps
// it for the pixel sizes and filters it has no vector code for.
#pragma once

#include <cstddef>
#include <cstdint>

namespace img::png::rows {

inline std::uint8_t paeth(int a, int b, int c) {
  int pa = b - c, pb = a - c, pc = a + b - 2 * c;
  pa = pa < 0 ? -pa : pa;
  pb = pb < 0 ? -pb : pb;
  pc = pc < 0 ? -pc : pc;
  // Ties go to a, then b, as the standard orders them; written as selects, not branches.
  int best = pb < pa ? pb : pa;
  int pred = pb < pa ? b : a;
  pred = pc < best ? c : pred;
  return static_cast<std::uint8_t>(pred);
}

template <int Bpp>
void sub(std::uint8_t* cur, std::size_t n) {
  for (std::size_t i = Bpp; i < n; ++i) cur[i] = static_cast<std::uint8_t>(cur[i] + cur[i - Bpp]);
}

inline void up(std::uint8_t* cur, const std::uint8_t* prev, std::size_t n) {
  if (!prev) return;
  for (std::size_t i = 0; i < n; ++i) cur[i] = static_cast<std::uint8_t>(cur[i] + prev[i]);
}

template <int Bpp>
void average(std::uint8_t* cur, const std::uint8_t* prev, std::size_t n) {
  if (!prev) {
    for (std::size_t i = Bpp; i < n; ++i)
      cur[i] = static_cast<std::uint8_t>(cur[i] + (cur[i - Bpp] >> 1));
    return;
  }
  for (std::size_t i = 0; i < Bpp && i < n; ++i)
    cur[i] = static_cast<std::uint8_t>(cur[i] + (prev[i] >> 1));
  for (std::size_t i = Bpp; i < n; ++i)
    cur[i] = static_cast<std::uint8_t>(cur[i] + ((cur[i - Bpp] + prev[i]) >> 1));
}

template <int Bpp>
void paethRow(std::uint8_t* cur, const std::uint8_t* prev, std::size_t n) {
  // With the row above all zeros Paeth predicts from the left, as Sub does.
  if (!prev) return sub<Bpp>(cur, n);
  for (std::size_t i = 0; i < Bpp && i < n; ++i) cur[i] = static_cast<std::uint8_t>(cur[i] + prev[i]);
  for (std::size_t i = Bpp; i < n; ++i)
    cur[i] = static_cast<std::uint8_t>(cur[i] + paeth(cur[i - Bpp], prev[i], prev[i - Bpp]));
}

// Undoes filter type `filter` on one row with the loops above; types beyond 4 leave it as it is.
template <int Bpp>
void byFilter(int filter, std::uint8_t* cur, const std::uint8_t* prev, std::size_t n) {
  switch (filter) {
    case 1:
      return sub<Bpp>(cur, n);
    case 2:
      return up(cur, prev, n);
    case 3:
      return average<Bpp>(cur, prev, n);
    case 4:
      return paethRow<Bpp>(cur, prev, n);
    default:
      return;
  }
}

// Calls Row<Bpp>::run(args...) for the runtime pixel size; 8 stands for every other size.
template <template <int> class Row, class... Args>
void byPixelSize(int bpp, Args... args) {
  switch (bpp) {
    case 1:
      return Row<1>::run(args...);
    case 2:
      return Row<2>::run(args...);
    case 3:
      return Row<3>::run(args...);
    case 4:
      return Row<4>::run(args...);
    case 6:
      return Row<6>::run(args...);
    default:
      return Row<8>::run(args...);
  }
}

}  // namespace img::png::rows
