// The PNG decoder: chunks, inflating over libdeflate, unfiltering, Adam7 and the pixel formats.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "image/image.hpp"
#include "image/limits.hpp"

class ComputePool;

namespace img {

// Decodes a whole PNG file held in memory. Every colour type, bit depth and interlace method
// of the PNG standard is accepted; only IHDR, PLTE, tRNS, IDAT and IEND are interpreted (every
// chunk's CRC is checked) and bytes after IEND are ignored. The pixel format follows the
// colour type, bit depth and presence of tRNS:
//   grey 1..8 -> Gray8 (scaled to 8 bits), grey 16 -> Gray16,
//   truecolour 8 / 16 -> RGBA8 / RGBA16 premultiplied and opaque,
//   grey with tRNS, grey+alpha, truecolour with tRNS, truecolour+alpha -> RGBA8 / RGBA16
//   straight, indexed -> Paletted.
// Errors read "unexpected EOF" when the data end early, otherwise they begin with
// "png: invalid format: " or "png: unsupported feature: ". Images of more than kMaxPixels
// pixels are refused before any pixel memory is allocated. Safe on any input and from any
// thread.
Decoded decodePng(std::span<const std::uint8_t> data);

// How a decode went, for tests: on how many threads the IDAT CRCs were checked (and several
// IDATs joined), whether the image data inflated on several threads, in pieces (our own files)
// or by speculation (any other large stream), and on how many threads the rows were
// unfiltered and converted.
struct PngDecodeTrace {
  unsigned idatThreads = 1;
  bool piecesInflated = false;
  bool speculativelyInflated = false;
  unsigned rowThreads = 1;
};

// decodePng with the pool whose idle threads may share the inflate (the process's pool above),
// telling `trace` (when given) how it went. The pixels do not depend on either.
Decoded decodePng(std::span<const std::uint8_t> data, ComputePool& pool,
                  PngDecodeTrace* trace = nullptr);

// The width and height that the file's IHDR states, read with the decoder's own header reader
// but not judged (a size the decoder refuses is still reported); none when the data do not
// begin with the signature and a whole IHDR chunk. A file that decodes has exactly this size.
struct PngSize {
  std::uint32_t width = 0, height = 0;
};
std::optional<PngSize> peekPngSize(std::span<const std::uint8_t> data);

}  // namespace img
