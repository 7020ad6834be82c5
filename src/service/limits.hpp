// The service layer's bounds, one line of reason each.
#pragma once

#include <cstddef>
#include <cstdint>

// What one pixel of image work takes from the image budget, estimated from the file's header.
inline constexpr std::uint64_t kWorkBytesPerPixel = 16;
// What is read of a file to estimate its work before its budget share is granted: where the
// frame header of nearly every JPEG and the IHDR of every PNG lie.
inline constexpr std::size_t kHeadBytes = 64 * 1024;
// Past this much, work takes a quarter of a second of one core or more and runs where it cannot
// crowd out small work (the pool's costly lane): a baseline 4000 x 3000 photo stays below, an
// 8000 x 8000 one or a progressive 4000 x 3000 of three scans and more is above.
inline constexpr std::uint64_t kCostlyWork = 1ull << 25;
