// Parallel inflate of the pieces of a joined stream: cuts at candidate empty stored blocks, a walk
// of each piece's blocks to its join for its size, then each piece inflated alone in its place.
#include "image/png/png_pieces.hpp"

#include <libdeflate.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/compute_pool.hpp"
#include "image/png/png_deflate_blocks.hpp"
#include "image/png/png_format.hpp"
#include "image/spread.hpp"

namespace img::png {

namespace {

// LEN 0 and NLEN 0xffff: the byte-aligned part of an empty stored block.
constexpr std::uint8_t kEmptyStored[4] = {0x00, 0x00, 0xff, 0xff};
// A final stored block of no bytes: the header bits 1, 00, then LEN 0 and NLEN 0xffff.
constexpr std::uint8_t kFinalEmpty[5] = {0x01, 0x00, 0x00, 0xff, 0xff};
constexpr std::size_t kZlibHeader = 2, kAdlerBytes = 4;
// How far past its step a cut is looked for. Our encoder's pieces are 64 KiB of rows, hardly
// more once compressed, so its joins are never further apart; a stream without joins costs
// only this much of a search.
constexpr std::size_t kCutSearchBytes = 128 * 1024;
// How long a piece waits for the walks before it to give its place before it leaves its
// inflate to a second step: a few pieces' walk, and little for a thread held from other work.
using Clock = std::chrono::steady_clock;
constexpr std::chrono::nanoseconds kMaxWalkWait = std::chrono::microseconds(200);

struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};
using Decompressor = std::unique_ptr<libdeflate_decompressor, DecompressorDeleter>;

// The zlib header as libdeflate accepts it: deflate, a window of at most 32 KiB, valid check
// bits, no preset dictionary.
bool headerAccepted(const std::uint8_t* z) {
  return (z[0] & 0x0f) == 8 && (z[0] >> 4) <= 7 && (z[0] * 256 + z[1]) % 31 == 0 &&
         (z[1] & 0x20) == 0;
}

struct PieceResult {
  std::size_t rawBytes = 0;  // what the piece inflates to, as the walk of its blocks counted
  std::size_t end = 0;       // for the last piece: where its deflate data end in the stream
  std::uint32_t adler = 1;
  bool ok = false;
};

// Runs body(k) for k in [0, count) on this thread and on up to count - 1 idle pool threads,
// each with a decompressor of its own; false when one cannot be made or a body fails.
template <class Body>
bool forEachPiece(ComputePool& pool, std::size_t count, Body body) {
  std::atomic<bool> failed{false};
  claimInTurn(&pool, freeThreads(pool), count, [&](auto claim) {
    Decompressor inflater(libdeflate_alloc_decompressor());
    if (!inflater) {
      failed = true;
      return;
    }
    for (std::size_t k; !failed && (k = claim()) < count;)
      if (!body(k, inflater.get())) failed = true;
  });
  return !failed;
}

}  // namespace

std::vector<std::size_t> candidateCuts(std::span<const std::uint8_t> zlib, std::size_t pieces) {
  std::vector<std::size_t> cuts;
  if (pieces < 2 || zlib.size() <= kZlibHeader + kAdlerBytes) return cuts;
  // The last piece keeps at least a byte of deflate data before the Adler-32.
  const std::size_t dataEnd = zlib.size() - kAdlerBytes;
  const std::size_t deflateBytes = dataEnd - kZlibHeader;
  std::size_t from = kZlibHeader;
  for (std::size_t k = 1; k < pieces; ++k) {
    from = std::max(from, kZlibHeader + deflateBytes / pieces * k);
    if (dataEnd - from < sizeof kEmptyStored + 1) break;
    const std::size_t window = std::min(dataEnd - 1 - from, kCutSearchBytes);
    const void* hit = memmem(zlib.data() + from, window, kEmptyStored, sizeof kEmptyStored);
    if (!hit) break;
    from = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - zlib.data()) +
           sizeof kEmptyStored;
    cuts.push_back(from);
  }
  return cuts;
}

namespace {

// Inflates one piece, from its start in the stream up to the next piece's (the join after its
// last block) or, for the last, the stream's end, into dst: exactly r.rawBytes bytes, counted by
// the walk, or what is left of the output for the last. Fills r.
bool inflatePiece(libdeflate_decompressor* inflater, std::span<const std::uint8_t> zlib,
                  std::size_t start, std::size_t next, bool last, std::uint8_t* dst,
                  PieceResult& r) {
  const std::uint8_t* in = zlib.data() + start;
  std::size_t consumed = 0;
  if (!last) {
    // Alone, with a final empty block put after it, the piece must inflate to exactly the
    // size its walk counted, and libdeflate refuses any reference before its start.
    std::vector<std::uint8_t> copy(in, zlib.data() + next);
    copy.insert(copy.end(), std::begin(kFinalEmpty), std::end(kFinalEmpty));
    if (libdeflate_deflate_decompress_ex(inflater, copy.data(), copy.size(), dst, r.rawBytes,
                                         &consumed, nullptr) != LIBDEFLATE_SUCCESS ||
        consumed != copy.size())
      return false;
  } else {
    const std::size_t available = zlib.size() - start;
    if (libdeflate_deflate_decompress_ex(inflater, in, available, dst, r.rawBytes, &consumed,
                                         nullptr) != LIBDEFLATE_SUCCESS ||
        available - consumed < kAdlerBytes)
      return false;
    r.end = start + consumed;
  }
  r.adler = libdeflate_adler32(1, dst, r.rawBytes);
  r.ok = true;
  return true;
}

// Whether the pieces' combined Adler-32 is the one after the last piece's deflate data.
bool adlerMatches(std::span<const std::uint8_t> zlib, const std::vector<PieceResult>& results) {
  uLong adler = 1;
  for (const PieceResult& r : results) {
    if (!r.ok) return false;
    adler = adler32_combine(adler, r.adler, static_cast<z_off_t>(r.rawBytes));
  }
  return be32(zlib.data() + results.back().end) == static_cast<std::uint32_t>(adler);
}

}  // namespace

bool inflatePieces(std::span<const std::uint8_t> zlib, std::uint8_t* out, std::size_t outSize,
                   std::size_t pieces, ComputePool& pool) {
  return inflatePieces(zlib, out, outSize, pieces, pool, kMaxWalkWait);
}

bool inflatePieces(std::span<const std::uint8_t> zlib, std::uint8_t* out, std::size_t outSize,
                   std::size_t pieces, ComputePool& pool, std::chrono::nanoseconds maxWalkWait) {
  if (zlib.size() < kZlibHeader + kAdlerBytes || !headerAccepted(zlib.data())) return false;
  std::vector<std::size_t> cuts = candidateCuts(zlib, pieces);
  if (cuts.empty()) return false;
  cuts.insert(cuts.begin(), kZlibHeader);
  const std::size_t dataEnd = zlib.size() - kAdlerBytes;
  const std::uint8_t* z = zlib.data();

  // The walk from each cut to the first join at or after the next cut: whole blocks, none
  // final, so that a serial inflate that is at the cut reaches that join at a block boundary.
  // Where every walk ends right at the next cut (as in our encoder's streams) a piece inflates
  // in the task of its walk once the walks before it, claimed earlier by running threads, have
  // given its place. It waits for them a short while at most, since a walk past a false cut can
  // run long; a piece that stops waiting, and every piece after a broken chain, inflates in the
  // step after the fix-up below.
  const std::size_t walks = cuts.size() - 1;
  std::vector<std::optional<BlocksToJoin>> walked(walks);
  auto walkedDone = std::make_unique<std::atomic<bool>[]>(walks);
  std::vector<PieceResult> chainResults(walks + 1);
  std::atomic<bool> chained{true};
  auto endsAtNextCut = [&](std::size_t j) {
    return walked[j] && cuts[j] + walked[j]->end == cuts[j + 1];
  };
  auto waitForWalk = [&](std::size_t j, Clock::time_point& until) {
    while (!walkedDone[j].load(std::memory_order_acquire)) {
      const Clock::time_point now = Clock::now();
      if (until == Clock::time_point{}) until = now + maxWalkWait;
      if (now > until) return false;
      std::this_thread::yield();
    }
    return true;
  };
  if (!forEachPiece(pool, walks + 1, [&](std::size_t k, libdeflate_decompressor* inflater) {
        if (k < walks) {
          walked[k] = walkToJoin(z + cuts[k], dataEnd - cuts[k], cuts[k + 1] - cuts[k]);
          walkedDone[k].store(true, std::memory_order_release);
        }
        std::size_t offset = 0;
        Clock::time_point until{};
        for (std::size_t j = 0; j < k; ++j) {
          if (!chained.load(std::memory_order_relaxed) || !waitForWalk(j, until)) return true;
          if (!endsAtNextCut(j) || outSize - offset < walked[j]->inflated) {
            chained = false;
            return true;
          }
          offset += walked[j]->inflated;
        }
        const bool last = k == walks;
        if (!last && (!endsAtNextCut(k) || outSize - offset < walked[k]->inflated)) {
          chained = false;
          return true;
        }
        PieceResult& r = chainResults[k];
        r.rawBytes = last ? outSize - offset : walked[k]->inflated;
        return inflatePiece(inflater, zlib, cuts[k], last ? 0 : cuts[k + 1], last, out + offset, r);
      }))
    return false;

  // Only the first cut is surely where a block starts; each walk from a sure start ends at the
  // next. A cut at bytes that only look like a join (inside a block) shows as a walk that ends
  // past it: the pieces then go on from where that walk ended, walked again here. A walk that
  // fails from a sure start leaves the rest to the last piece.
  std::vector<std::size_t> starts = {kZlibHeader};
  std::vector<PieceResult> results;
  for (std::size_t k = 0, at = kZlibHeader; k < walks; ++k) {
    if (at >= cuts[k + 1]) continue;
    std::optional<BlocksToJoin> w =
        at == cuts[k] ? walked[k] : walkToJoin(z + at, dataEnd - at, cuts[k + 1] - at);
    if (!w) break;
    results.push_back({w->inflated});
    at += w->end;
    starts.push_back(at);
  }
  results.emplace_back();
  const std::size_t count = starts.size(), joins = count - 1;
  if (joins == 0) return false;
  std::vector<std::size_t> offsets(count, 0);
  for (std::size_t k = 0; k < joins; ++k) {
    if (outSize - offsets[k] < results[k].rawBytes) return false;
    offsets[k + 1] = offsets[k] + results[k].rawBytes;
  }
  results[joins].rawBytes = outSize - offsets[joins];

  // A piece inflated in the step of its walk had every walk before it end at the next cut, so
  // its start, size and place are the ones found here: it stands, and the rest inflate now.
  std::vector<std::size_t> left;
  for (std::size_t k = 0; k < count; ++k) {
    if (k < chainResults.size() && chainResults[k].ok) {
      results[k] = chainResults[k];
    } else {
      left.push_back(k);
    }
  }
  return forEachPiece(pool, left.size(),
                      [&](std::size_t i, libdeflate_decompressor* inflater) {
                        const std::size_t k = left[i];
                        return inflatePiece(inflater, zlib, starts[k],
                                            k < joins ? starts[k + 1] : 0, k == joins,
                                            out + offsets[k], results[k]);
                      }) &&
         adlerMatches(zlib, results);
}

}  // namespace img::png
