// The parallel inflate of a zlib stream made of pieces that each end on an empty stored block,
// as our encoder joins them: the pieces are found in the stream itself and inflated on several
// threads, with every check a serial inflate makes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

class ComputePool;

namespace img::png {

// Where inflatePieces cuts the stream into `pieces`: for each even step through the deflate
// data, the offset just past the first bytes 00 00 FF FF (LEN 0 and NLEN of an empty stored
// block) at or after it, within 128 KiB, in increasing order; the cuts end at the first step
// with none. Only candidates: the same bytes can stand inside compressed data or a stored
// block's contents.
std::vector<std::size_t> candidateCuts(std::span<const std::uint8_t> zlib, std::size_t pieces);

// Inflates the zlib stream into out[0, outSize) in up to `pieces` pieces of about equal
// compressed size, on this thread and on the pool's idle ones. Each piece but the last is
// walked from a start known to be a block boundary (the first from the stream's start) up to
// a join at or after the next cut: whole blocks, none final, counted for their inflated size.
// A cut inside a block shows as a walk that ends elsewhere, and the pieces go on from there.
// Each piece then inflates alone (so no reference reaches before its start) to exactly its
// counted size (in the task of its walk, once the walks before it are done, when every walk
// ends right at the next cut), the last to what is left of outSize, and the combined Adler-32 must
// be the stream's. True only when out then holds exactly what one serial inflate of the whole
// stream gives; false when no join is found or anything does not check, and the caller then
// inflates serially (out's contents are then unspecified).
bool inflatePieces(std::span<const std::uint8_t> zlib, std::uint8_t* out, std::size_t outSize,
                   std::size_t pieces, ComputePool& pool);

// The same with the longest a piece waits for the walks before it given (zero: a piece whose
// earlier walks are not all done at once inflates in the second step).
bool inflatePieces(std::span<const std::uint8_t> zlib, std::uint8_t* out, std::size_t outSize,
                   std::size_t pieces, ComputePool& pool, std::chrono::nanoseconds maxWalkWait);

}  // namespace img::png
