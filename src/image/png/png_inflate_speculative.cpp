// Two-stage parallel inflate: chunks decoded speculatively into symbols with window markers,
// chained where each ended, then resolved into bytes.
#include "image/png/png_inflate_speculative.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "base/compute_pool.hpp"
#include "image/buffer_pool.hpp"
#include "image/png/png_format.hpp"
#include "image/png/png_huffman.hpp"
#include "image/spread.hpp"

namespace img::png {

namespace {

using namespace huffman;

constexpr std::size_t kZlibHeader = 2, kAdlerBytes = 4;
// Speculation costs the search for a start, 16-bit symbols and a second pass over them: on
// fewer threads than this, one serial inflate is as fast.
constexpr unsigned kMinThreads = 4;
// Chunks per thread, so that a thread the machine runs late holds up only a share; and the
// sizes they keep to, large enough that the search and each chunk's serial 32 KiB in the
// second stage stay small beside its decode.
constexpr std::size_t kChunksPerThread = 3;
constexpr std::size_t kMinChunkBytes = 128 * 1024, kMaxChunkBytes = 1024 * 1024;
constexpr std::size_t kWindow = 32 * 1024;
// A block header's cost in the search's work count, in symbols: its tables take about as long
// to build as this many take to decode.
constexpr std::size_t kBlockWork = 512;
// The work a chunk's search may spend on false starts, in chunks' worth of symbols: real
// streams spend a few per cent of it; bytes made to look like headers that decode far
// before they fail get no further than this, then the chunk is left to the chain.
constexpr std::size_t kSearchWorkPerChunk = 1;
// A symbol below 256 is a byte; kMarker + w is the byte at w in the 32 KiB before the chunk.
constexpr std::uint16_t kMarker = 256;
// Room kept free in an output buffer: two literals, or one and the longest match with the
// overrun of its block copy.
constexpr std::size_t kSlack = 2 + 258 + 16;

// What a chunk decodes to: 16-bit symbols while markers may come, then bytes. The memory is
// the shared BufferPool's, whose pages stay mapped from one decode to the next (faulting in
// fresh ones on every thread at once costs more than the decode gains), and only ever
// accessed as T.
template <class T>
struct Buffer {
  std::vector<std::uint8_t> storage;
  T* data = nullptr;
  std::size_t count = 0, capacity = 0;

  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { BufferPool::shared().give(std::move(storage)); }

  // Makes at least kSlack free, keeping the total under limit + kSlack; false past the limit.
  bool grow(std::size_t limit, std::size_t atLeast = 0) {
    if (count > limit) return false;
    std::size_t want =
        std::min(std::max({capacity * 2, atLeast, std::size_t{4096}}), limit + kSlack);
    std::vector<std::uint8_t> bigger = BufferPool::shared().take(want * sizeof(T));
    if (count) std::memcpy(bigger.data(), data, count * sizeof(T));
    BufferPool::shared().give(std::move(storage));
    storage = std::move(bigger);
    data = reinterpret_cast<T*>(storage.data());
    capacity = want;
    return true;
  }
};

struct Chunk {
  std::size_t startBit = 0;  // where its first block's header begins in the deflate data
  std::size_t endBit = 0;    // just past its last block
  bool ok = false, final = false;
  // Where the LEN of its first block lies when that is a stored block: the bits before it
  // may be read as a header from more than one start.
  std::size_t firstStoredLen = 0;
  // The output: symbols, then from the first block end after 32 KiB without a marker (no
  // later symbol can be one) bytes, behind a copy of those 32 KiB as their window.
  Buffer<std::uint16_t> symbols;
  Buffer<std::uint8_t> bytes;
  std::size_t preamble = 0;  // bytes of that window copy
  // The work of the search's attempts so far: symbols decoded and kBlockWork per block header.
  std::size_t work = 0;

  std::size_t size() const { return symbols.count + bytes.count - preamble; }
};

// The decoder's own lookup, made from a Table's for each block: per entry the code's length
// (bits 0-4), the extra bits (5-8), what it is (13-15), and the literal byte, the shortest
// match length or the shortest distance (16-31). kLong sends the code to the Table itself.
constexpr std::uint32_t kLiteral = 1u << 15, kEnd = 1u << 14, kLong = 1u << 13;
constexpr std::size_t kLookupSize = std::size_t{1} << Table::kFastBits;
using Lookup = std::array<std::uint32_t, kLookupSize>;

void makeLitlenLookup(const Table& t, Lookup& out) {
  for (std::size_t i = 0; i < kLookupSize; ++i) {
    const std::uint16_t f = t.lookup(i);
    const unsigned sym = f >> 5, total = f & 31;
    if (total == 0 || sym > 285) {
      out[i] = kLong;  // a longer code, none, or one the Table refuses when it is read
    } else if (sym < 256) {
      out[i] = kLiteral | total | sym << 16;
    } else if (sym == 256) {
      out[i] = kEnd | total;
    } else {
      const unsigned extra = kLengthExtra[sym - 257];
      out[i] = (total - extra) | extra << 5 | std::uint32_t{kLengthBase[sym - 257]} << 16;
    }
  }
}

void makeDistanceLookup(const Table& t, Lookup& out) {
  for (std::size_t i = 0; i < kLookupSize; ++i) {
    const std::uint16_t f = t.lookup(i);
    const unsigned sym = f >> 5, total = f & 31;
    if (total == 0 || sym >= 30) {
      out[i] = kLong;
    } else {
      const unsigned extra = kDistanceExtra[sym];
      out[i] = (total - extra) | extra << 5 | std::uint32_t{kDistanceBase[sym]} << 16;
    }
  }
}

// A code's base plus its extra bits, as an entry of a Lookup describes them; consumes both.
std::size_t baseAndExtra(BitReader& in, std::uint32_t e) {
  const unsigned codeBits = e & 31, extra = (e >> 5) & 15;
  const std::size_t v = (e >> 16) + ((in.peek() >> codeBits) & ((std::uint64_t{1} << extra) - 1));
  in.consume(codeBits + extra);
  return v;
}

// The tables of the block being decoded (26 KiB: one per chunk, off the stack of a pool thread).
struct Codes {
  Table litlen, dist, lengthCode;
  Lookup litlenLookup, distLookup;
  void prepare() {
    makeLitlenLookup(litlen, litlenLookup);
    makeDistanceLookup(dist, distLookup);
  }
};

// The codes of one Huffman-coded block through its end-of-block code, appended as symbols.
// One refill covers three literals of lookup-length codes, or two and a length code with its
// extra bits; a longer code is read by its Table, after at most two literals.
// Symbols may hold markers for references before the buffer's start; bytes may not.
template <class T>
bool decodeCodes(BitReader& in, const Codes& codes, Buffer<T>& out, std::size_t limit) {
  constexpr std::size_t kMask = kLookupSize - 1;
  constexpr std::size_t kBlock = 16 / sizeof(T);
  const Lookup& lit = codes.litlenLookup;
  T* p = out.data;
  std::size_t n = out.count;
  for (;;) {
    if (out.capacity - n < kSlack) {
      out.count = n;
      if (!out.grow(limit)) return false;
      p = out.data;
    }
    if (in.pastEnd()) return false;
    in.refill();
    std::uint32_t e = lit[in.peek() & kMask];
    if (e & kLiteral) {
      in.consume(e & 31);
      p[n++] = static_cast<T>(e >> 16);
      e = lit[in.peek() & kMask];
      if (e & kLiteral) {
        in.consume(e & 31);
        p[n++] = static_cast<T>(e >> 16);
        e = lit[in.peek() & kMask];
        if (e & kLiteral) {
          in.consume(e & 31);
          p[n++] = static_cast<T>(e >> 16);
          continue;
        }
      }
    }
    std::size_t length;
    if (e & kEnd) {
      in.consume(e & 31);
      out.count = n;
      return true;
    } else if (e & kLong) {
      const std::uint64_t bits = in.peek();
      const unsigned before = in.available();
      const int sym = codes.litlen.decode(in);
      if (sym < 0 || sym > 285) return false;
      if (sym < 256) {
        p[n++] = static_cast<T>(sym);
        continue;
      }
      if (sym == 256) {
        out.count = n;
        return true;
      }
      const unsigned extra = kLengthExtra[sym - 257];
      const unsigned codeBits = before - in.available() - extra;
      length = kLengthBase[sym - 257] + ((bits >> codeBits) & ((std::uint64_t{1} << extra) - 1));
    } else {
      length = baseAndExtra(in, e);
    }

    in.refill();
    const std::uint32_t de = codes.distLookup[in.peek() & kMask];
    std::size_t distance;
    if (de & kLong) {
      const std::uint64_t bits = in.peek();
      const unsigned before = in.available();
      const int d = codes.dist.decode(in);
      if (d < 0 || d >= 30) return false;
      const unsigned extra = kDistanceExtra[d];
      const unsigned codeBits = before - in.available() - extra;
      distance = kDistanceBase[d] + ((bits >> codeBits) & ((std::uint64_t{1} << extra) - 1));
    } else {
      distance = baseAndExtra(in, de);
    }

    T* dst = p + n;
    if (distance <= n) {
      const T* src = dst - distance;
      // Each 16- or 8-byte block reads only what is already written.
      if (distance >= kBlock) {
        for (std::size_t k = 0; k < length; k += kBlock) std::memcpy(dst + k, src + k, 16);
      } else if (distance >= kBlock / 2) {
        for (std::size_t k = 0; k < length; k += kBlock / 2) std::memcpy(dst + k, src + k, 8);
      } else if (distance == 1) {
        std::fill_n(dst, length, src[0]);
      } else {
        for (std::size_t k = 0; k < length; ++k) dst[k] = src[k];
      }
    } else {
      // Bytes begin the stream or follow their window: nothing is before them.
      if constexpr (sizeof(T) == 1) return false;
      // The first symbols come from the window before the chunk, the rest from the chunk.
      const std::size_t fromWindow = std::min(length, distance - n);
      const std::size_t w = kWindow - (distance - n);
      for (std::size_t k = 0; k < fromWindow; ++k) dst[k] = static_cast<T>(kMarker + w + k);
      for (std::size_t k = fromWindow; k < length; ++k) dst[k] = p[n + k - distance];
    }
    n += length;
  }
}

// Whether the last kWindow symbols hold no marker.
bool windowIsBytes(const Buffer<std::uint16_t>& s) {
  if (s.count < kWindow) return false;
  std::uint16_t any = 0;
  for (std::size_t k = s.count - kWindow; k < s.count; ++k) any |= s.data[k];
  return any < kMarker;
}

// Copies a stored block's bytes into the buffer; false past the limit.
template <class T>
bool storeBytes(const std::uint8_t* from, std::size_t len, Buffer<T>& out, std::size_t limit) {
  while (out.capacity - out.count < len + kSlack)
    if (!out.grow(limit, out.count + len + kSlack)) return false;
  std::copy_n(from, len, out.data + out.count);
  out.count += len;
  return true;
}

// Decodes whole blocks from startBit until the first block boundary at or after stopBit, or
// through the final block, into room for `expected` bytes at first. atStreamStart: the chunk
// begins the stream, so its output is bytes from the start and nothing is before them.
void decodeChunk(const std::uint8_t* data, std::size_t size, std::size_t startBit,
                 std::size_t stopBit, std::size_t limit, std::size_t expected, bool atStreamStart,
                 Codes& codes, Chunk& c) {
  c.startBit = startBit;
  c.firstStoredLen = 0;
  c.ok = c.final = false;
  c.symbols.count = c.bytes.count = c.preamble = 0;
  bool asBytes = atStreamStart;
  // Room for what the chunk is expected to give, half of it as symbols: markers rarely last
  // longer.
  if (asBytes ? c.bytes.capacity < expected && !c.bytes.grow(limit, expected)
              : c.symbols.capacity < expected / 2 && !c.symbols.grow(limit, expected / 2))
    return;
  // The bytes' limit counts their window copy too.
  auto bytesLimit = [&] { return limit - c.symbols.count + c.preamble; };
  BitReader in(data, size);
  in.skipBytes(startBit / 8);
  in.refill();
  in.consume(startBit % 8);
  bool fixedBuilt = false;
  for (;;) {
    const std::size_t blockStart = in.pos();
    if (blockStart >= stopBit && blockStart != startBit) {
      c.endBit = blockStart;
      c.ok = true;
      return;
    }
    c.work += kBlockWork;
    in.refill();
    const bool final = in.bits(1) != 0;
    const std::uint32_t type = in.bits(2);
    if (type == 0) {
      in.alignToByte();
      const std::uint32_t len = in.bits(16);
      const std::uint32_t nlen = in.bits(16);
      const std::size_t at = in.pos() / 8;
      if (blockStart == startBit) c.firstStoredLen = at - 4;
      if ((len ^ 0xffffu) != nlen || at > size || size - at < len || c.size() + len > limit) return;
      if (!(asBytes ? storeBytes(data + at, len, c.bytes, bytesLimit())
                    : storeBytes(data + at, len, c.symbols, limit)))
        return;
      in.skipBytes(len);
    } else if (type == 1 || type == 2) {
      if (type == 1 && !fixedBuilt) {
        if (!fixedTables(codes.litlen, codes.dist)) return;
        codes.prepare();
        fixedBuilt = true;
      } else if (type == 2) {
        fixedBuilt = false;
        if (!dynamicTables(in, codes.litlen, codes.dist, codes.lengthCode) ||
            !codes.lengthCode.acceptable() || !codes.litlen.acceptable() ||
            !codes.dist.acceptable())
          return;
        codes.prepare();
      }
      if (!(asBytes ? decodeCodes(in, codes, c.bytes, bytesLimit())
                    : decodeCodes(in, codes, c.symbols, limit)))
        return;
    } else {
      return;
    }
    if (in.overrun() || c.size() > limit) return;
    if (final) {
      c.endBit = in.pos();
      c.final = c.ok = true;
      return;
    }
    if (!asBytes && windowIsBytes(c.symbols)) {
      const std::size_t room = kWindow + expected - std::min(expected, c.symbols.count);
      if (c.bytes.capacity < room && !c.bytes.grow(limit + kWindow, room)) return;
      const std::uint16_t* from = c.symbols.data + c.symbols.count - kWindow;
      for (std::size_t k = 0; k < kWindow; ++k)
        c.bytes.data[k] = static_cast<std::uint8_t>(from[k]);
      c.bytes.count = c.preamble = kWindow;
      asBytes = true;
    }
  }
}

// 64 bits of the data from bit p on, zeros past the end: at least 57 of them are the data's.
std::uint64_t bitsAt(const std::uint8_t* data, std::size_t size, std::size_t p) {
  const std::size_t byte = p / 8;
  std::uint64_t v = 0;
  if (byte + 8 <= size) {
    std::memcpy(&v, data + byte, 8);
  } else {
    for (std::size_t i = 0; byte + i < size && i < 8; ++i)
      v |= std::uint64_t{data[byte + i]} << 8 * i;
  }
  return v >> (p % 8);
}

// The code space, out of 128, that four 3-bit code length code lengths take: the search's
// completeness test reads five entries instead of up to 19 lengths.
constexpr std::array<std::uint16_t, 4096> kPrecodeSpace = [] {
  std::array<std::uint16_t, 4096> t{};
  for (unsigned i = 0; i < 4096; ++i)
    for (unsigned k = 0; k < 4; ++k)
      if (const unsigned len = (i >> (3 * k)) & 7)
        t[i] = static_cast<std::uint16_t>(t[i] + (128u >> len));
  return t;
}();

// Whether a block could begin at bit p, by the quick tests: a stored block (not final, zero
// padding, LEN and NLEN agreeing, its bytes within the data) or a dynamic one whose counts are
// those encoders send and whose code length code is complete. Fixed-Huffman blocks are not
// looked for: almost any bits read as one.
bool maybeBlockStart(const std::uint8_t* data, std::size_t size, std::size_t p) {
  const std::uint64_t v = bitsAt(data, size, p);
  const unsigned type = (v >> 1) & 3;
  if (type == 0) {
    if (v & 1) return false;
    const std::size_t padding = (8 - (p + 3) % 8) % 8;
    if ((v >> 3) & ((1u << padding) - 1)) return false;
    const std::size_t at = (p + 3 + padding) / 8;
    if (at + 4 > size) return false;
    const std::uint32_t len = data[at] | data[at + 1] << 8;
    const std::uint32_t nlen = data[at + 2] | data[at + 3] << 8;
    return (len ^ 0xffffu) == nlen && size - at - 4 >= len;
  }
  if (type != 2) return false;
  if (((v >> 3) & 31) > 29 || ((v >> 8) & 31) > 29) return false;
  const unsigned nclen = static_cast<unsigned>((v >> 13) & 15) + 4;
  const std::uint64_t lengths =
      bitsAt(data, size, p + 17) & ((std::uint64_t{1} << (3 * nclen)) - 1);
  const unsigned space = kPrecodeSpace[lengths & 4095] + kPrecodeSpace[lengths >> 12 & 4095] +
                         kPrecodeSpace[lengths >> 24 & 4095] + kPrecodeSpace[lengths >> 36 & 4095] +
                         kPrecodeSpace[lengths >> 48 & 4095];
  return space == 128;
}

// Where the LEN of a stored block that is not final begins, when one begins at bit p; else 0.
std::size_t storedLenAt(const std::uint8_t* data, std::size_t size, std::size_t p) {
  if (bitsAt(data, size, p) & 7) return 0;
  return (p + 3 + 7) / 8;
}

// Finds the first bit in [fromBit, toBit) where a chunk decodes, and decodes it from there;
// gives up (c.ok false) when the false starts' work passes its bound.
void speculate(const std::uint8_t* data, std::size_t size, std::size_t fromBit, std::size_t toBit,
               std::size_t stopBit, std::size_t limit, std::size_t expected, Codes& codes,
               Chunk& c) {
  c.work = 0;
  for (std::size_t p = fromBit; p < toBit; ++p) {
    if (!maybeBlockStart(data, size, p)) continue;
    decodeChunk(data, size, p, stopBit, limit, expected, false, codes, c);
    if (c.ok) return;
    c.work += c.size();
    if (c.work > kSearchWorkPerChunk * expected) break;
  }
  c.ok = false;
}

// Writes symbols [from, to) of a chunk whose output begins at out + offset; false when a marker
// reaches before the stream's first byte.
bool resolve(const Buffer<std::uint16_t>& s, std::size_t from, std::size_t to, std::uint8_t* out,
             std::size_t offset) {
  const std::uint16_t* p = s.data;
  std::uint8_t* dst = out + offset;
  // Window position w is out[offset - kWindow + w]; the lowest a marker may name.
  const std::size_t lowest = offset >= kWindow ? 0 : kWindow - offset;
  constexpr std::size_t kBlock = 64;
  std::size_t k = from;
  for (; k + kBlock <= to; k += kBlock) {
    std::uint16_t any = 0;
    for (std::size_t i = 0; i < kBlock; ++i) any |= p[k + i];
    if (any < kMarker) {
      for (std::size_t i = 0; i < kBlock; ++i) dst[k + i] = static_cast<std::uint8_t>(p[k + i]);
      continue;
    }
    for (std::size_t i = 0; i < kBlock; ++i) {
      const std::uint16_t v = p[k + i];
      if (v < kMarker) {
        dst[k + i] = static_cast<std::uint8_t>(v);
      } else {
        const std::size_t w = v - kMarker;
        if (w < lowest) return false;
        dst[k + i] = out[offset - kWindow + w];
      }
    }
  }
  for (; k < to; ++k) {
    const std::uint16_t v = p[k];
    if (v < kMarker) {
      dst[k] = static_cast<std::uint8_t>(v);
    } else {
      const std::size_t w = v - kMarker;
      if (w < lowest) return false;
      dst[k] = out[offset - kWindow + w];
    }
  }
  return true;
}

// Writes bytes [from, to) of a chunk's output, which begins at out + offset.
bool emit(const Chunk& c, std::size_t from, std::size_t to, std::uint8_t* out, std::size_t offset) {
  const std::size_t split = c.symbols.count;
  if (from < split && !resolve(c.symbols, from, std::min(to, split), out, offset)) return false;
  if (to > split) {
    const std::size_t at = std::max(from, split);
    std::memcpy(out + offset + at, c.bytes.data + c.preamble + (at - split), to - at);
  }
  return true;
}

// Runs body(k, codes) for k in [0, count) on this thread and on up to threads - 1 idle
// workers, each with tables of its own.
template <class Body>
void forEach(ComputePool& pool, unsigned threads, std::size_t count, Body body) {
  claimInTurn(&pool, threads, count, [&](auto claim) {
    auto codes = std::make_unique<Codes>();
    for (std::size_t k; (k = claim()) < count;) body(k, *codes);
  });
}

// The zlib header as libdeflate accepts it: deflate, a window of at most 32 KiB, valid check
// bits, no preset dictionary.
bool headerAccepted(const std::uint8_t* z) {
  return (z[0] & 0x0f) == 8 && (z[0] >> 4) <= 7 && (z[0] * 256 + z[1]) % 31 == 0 &&
         (z[1] & 0x20) == 0;
}

}  // namespace

bool inflateSpeculative(std::span<const std::uint8_t> zlib, std::uint8_t* out, std::size_t outSize,
                        ComputePool& pool, unsigned threads, std::size_t chunkBytes) {
  if (zlib.size() <= kZlibHeader + kAdlerBytes || !headerAccepted(zlib.data())) return false;
  // libdeflate reads the deflate data up to the last four bytes, the Adler-32 right after them.
  const std::uint8_t* data = zlib.data() + kZlibHeader;
  const std::size_t size = zlib.size() - kZlibHeader - kAdlerBytes;
  const std::size_t count = std::max<std::size_t>(1, size / std::max<std::size_t>(chunkBytes, 1));
  if (count < 2) return false;
  auto cutBit = [&](std::size_t k) {
    return k >= count ? std::numeric_limits<std::size_t>::max() : size / count * k * 8;
  };

  // What a chunk inflates to at the stream's mean ratio, with a margin: its room at first.
  const std::size_t expected =
      static_cast<std::size_t>(static_cast<double>(outSize) / count * 1.1) + 4096;

  // Stage one: every chunk at once, each from its own start.
  std::vector<Chunk> chunks(count);
  forEach(pool, threads, count, [&](std::size_t k, Codes& codes) {
    if (k == 0) {
      decodeChunk(data, size, 0, cutBit(1), outSize, expected, true, codes, chunks[0]);
    } else {
      speculate(data, size, cutBit(k), std::min(cutBit(k + 1), size * 8), cutBit(k + 1), outSize,
                expected, codes, chunks[k]);
    }
  });

  // Most chunks without a start (fixed-Huffman blocks, blocks longer than chunks, data
  // that is no deflate stream) leave little to gain over the serial inflate.
  const std::size_t found = static_cast<std::size_t>(
      std::count_if(chunks.begin() + 1, chunks.end(), [](const Chunk& c) { return c.ok; }));
  if (found < (count - 1) / 2) return false;

  // The chain: a chunk counts when it began where the one before it ended. One whose stop the
  // chain has already passed (a long block) is covered; any other is decoded again from there.
  std::vector<std::size_t> kept;
  std::size_t end = 0, repairs = 0;
  const std::size_t maxRepairs = 1 + count / 8;
  bool final = false;
  auto codes = std::make_unique<Codes>();
  for (std::size_t k = 0; k < count && !final; ++k) {
    Chunk& c = chunks[k];
    // A stored block read from a start a few bits early (zero bits ending the block before)
    // decodes the same as from its true start.
    if (k > 0 && c.ok && c.startBit != end && c.firstStoredLen != 0 &&
        c.firstStoredLen == storedLenAt(data, size, end))
      c.startBit = end;
    if (k > 0 && !(c.ok && c.startBit == end)) {
      if (end >= cutBit(k + 1)) continue;
      if (++repairs > maxRepairs) return false;
      decodeChunk(data, size, end, cutBit(k + 1), outSize, expected, false, *codes, c);
    }
    if (!c.ok) return false;
    kept.push_back(k);
    end = c.endBit;
    final = c.final;
  }
  if (!final) return false;

  std::vector<std::size_t> offsets(kept.size() + 1, 0);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::size_t n = chunks[kept[i]].size();
    if (outSize - offsets[i] < n) return false;
    offsets[i + 1] = offsets[i] + n;
  }
  if (offsets.back() != outSize) return false;

  // Stage two: the last 32 KiB of each chunk in stream order, so that the window before every
  // chunk is final; then the rest of every chunk at once, with its Adler-32.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::size_t n = chunks[kept[i]].size();
    if (!emit(chunks[kept[i]], n - std::min(n, kWindow), n, out, offsets[i])) return false;
  }
  std::vector<std::uint32_t> adlers(kept.size(), 1);
  std::atomic<bool> failed{false};
  forEach(pool, threads, kept.size(), [&](std::size_t i, Codes&) {
    const std::size_t n = chunks[kept[i]].size();
    if (!emit(chunks[kept[i]], 0, n - std::min(n, kWindow), out, offsets[i])) failed = true;
    adlers[i] = libdeflate_adler32(1, out + offsets[i], n);
  });
  if (failed) return false;
  uLong adler = 1;
  for (std::size_t i = 0; i < kept.size(); ++i)
    adler = adler32_combine(adler, adlers[i], static_cast<z_off_t>(offsets[i + 1] - offsets[i]));
  // The deflate data end within `size`, so the four bytes after them are in the stream.
  return be32(data + (end + 7) / 8) == static_cast<std::uint32_t>(adler);
}

bool inflateSpeculative(std::span<const std::uint8_t> zlib, std::uint8_t* out, std::size_t outSize,
                        ComputePool& pool) {
  const unsigned threads = freeThreads(pool);
  if (threads < kMinThreads || zlib.size() < 2 * kMinChunkBytes) return false;
  // A stream that hardly compresses is mostly stored blocks, which the serial inflate copies
  // at memory speed, and whose bytes (anyone's) may be made to look like block headers.
  if (zlib.size() >= outSize - outSize / 16) return false;
  // A stream that begins with a fixed-Huffman block most likely has no other kind, and the
  // search does not find those.
  if (((zlib[kZlibHeader] >> 1) & 3) == 1) return false;
  const std::size_t chunk =
      std::clamp(zlib.size() / (threads * kChunksPerThread), kMinChunkBytes, kMaxChunkBytes);
  // Memory the speculation cannot get leaves the stream to the serial inflate, which needs none.
  try {
    return inflateSpeculative(zlib, out, outSize, pool, threads, chunk);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace img::png
