// The image layer's bounds, one line of reason each.
#pragma once

#include <cstddef>
#include <cstdint>

namespace img {

// Decoders refuse, before allocating, anything with more pixels than this.
inline constexpr std::uint64_t kMaxPixels = 100'000'000;
// Progressive files can spread a cheap image over very many scans, each of which costs a
// pass over the whole coefficient buffer.
inline constexpr int kMaxScans = 1000;
// A speculative walk that meets this many bad codes is in data that is not entropy-coded.
inline constexpr std::size_t kMaxEntropyErrors = 4096;
// No deflate stream expands by more than 1032:1 (a 258-byte match coded in two bits), so
// image data that claims more than this cannot be there; checked before allocating for it.
inline constexpr std::uint64_t kMaxInflateRatio = 1032;
// Widths, heights and chunk lengths are PNG four-byte numbers, at most 2^31 - 1.
inline constexpr std::uint32_t kMaxPngNumber = 0x7fffffff;
// The largest side a JPEG frame can code; a larger image is not encoded.
inline constexpr int kMaxJpegSide = 65535;

// The most the shared buffer pool keeps for reuse: a few large images' samples, not a cache
// that grows with the load.
inline constexpr std::size_t kBufferPoolBytes = std::size_t{256} << 20;
// Buffers below this size are left to the allocator.
inline constexpr std::size_t kMinPooledBytes = std::size_t{1} << 20;
// A buffer more than this many times the request would hold memory that the request wastes.
inline constexpr std::size_t kMaxOversize = 2;

}  // namespace img
