// The PNG decoder: chunk walk, inflating with libdeflate, unfiltering and pixel conversion.
#include "image/png/png_decoder.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/compute_pool.hpp"
#include "image/buffer_pool.hpp"
#include "image/limits.hpp"
#include "image/png/png_format.hpp"
#include "image/png/png_inflate_speculative.hpp"
#include "image/png/png_pieces.hpp"
#include "image/png/png_unfilter.hpp"
#include "image/png/png_unfilter_wavefront.hpp"
#include "image/spread.hpp"

namespace img {
namespace {

using png::be16;
using png::be32;
using png::kSignature;

constexpr const char* kEofText = "unexpected EOF";
constexpr const char* kInvalidPrefix = "png: invalid format: ";
constexpr const char* kUnsupportedPrefix = "png: unsupported feature: ";

// Checking that pieces end on block boundaries costs about as much as inflating them, so the
// pieces go in parallel only with this many threads to share them; with fewer one inflate of
// the whole stream is faster.
constexpr unsigned kMinPieceThreads = 4;
// Compressed bytes a piece should have at the least to be worth handing to a thread (16 and
// 64 KiB measured alike on the stored 800 x 600 files, within the noise).
constexpr std::size_t kMinPieceBytes = 16 * 1024;
// Pieces per thread: a thread that the machine runs late then holds up only a small share.
constexpr std::size_t kPiecesPerThread = 4;
// Compressed bytes of IDAT bodies a thread checks and joins at the least: below it the step
// ends before helpers woken for it arrive.
constexpr std::size_t kMinIdatRunBytes = 512 * 1024;

Error eofError() { return makeError(ErrorKind::kEndOfData, kEofText); }
Error invalid(const std::string& what) {
  return makeError(ErrorKind::kInvalidInput, kInvalidPrefix + what);
}
Error unsupported(const std::string& what) {
  return makeError(ErrorKind::kUnsupported, kUnsupportedPrefix + what);
}

constexpr std::uint32_t chunkType(const char (&s)[5]) {
  return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
         (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

constexpr std::uint32_t kIHDR = chunkType("IHDR");
constexpr std::uint32_t kPLTE = chunkType("PLTE");
constexpr std::uint32_t kTRNS = chunkType("tRNS");
constexpr std::uint32_t kIDAT = chunkType("IDAT");
constexpr std::uint32_t kIEND = chunkType("IEND");

struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};
using Decompressor = std::unique_ptr<libdeflate_decompressor, DecompressorDeleter>;

enum ColourType : int {
  kGrey = 0,
  kTruecolour = 2,
  kIndexed = 3,
  kGreyAlpha = 4,
  kTruecolourAlpha = 6,
};

struct Header {
  std::uint32_t width = 0, height = 0;
  int depth = 0, colourType = 0, interlace = 0;

  int channels() const {
    switch (colourType) {
      case kTruecolour:
        return 3;
      case kGreyAlpha:
        return 2;
      case kTruecolourAlpha:
        return 4;
      default:
        return 1;
    }
  }
  int bitsPerPixel() const { return depth * channels(); }
  // Bytes per complete pixel as the filters count them (at least one).
  int filterBpp() const { return bitsPerPixel() < 8 ? 1 : bitsPerPixel() / 8; }
  std::uint64_t rowBytes(std::uint64_t columns) const {
    return (columns * static_cast<std::uint64_t>(bitsPerPixel()) + 7) / 8;
  }
};

// One Adam7 pass (or the whole image): first column and row, and the steps between them.
struct Pass {
  std::uint32_t x0, y0, dx, dy;
};

constexpr std::array<Pass, 7> kAdam7 = {{{0, 0, 8, 8},
                                         {4, 0, 8, 8},
                                         {0, 4, 4, 8},
                                         {2, 0, 4, 4},
                                         {0, 2, 2, 4},
                                         {1, 0, 2, 2},
                                         {0, 1, 1, 2}}};
constexpr Pass kWholeImage = {0, 0, 1, 1};

std::uint32_t passExtent(std::uint32_t size, std::uint32_t start, std::uint32_t step) {
  return size > start ? (size - start + step - 1) / step : 0;
}

// What the chunks say, with the image data still compressed.
struct Chunks {
  Header header;
  std::vector<PaletteColor> palette;
  bool hasKey = false;  // tRNS of a grey or truecolour image
  std::array<std::uint16_t, 3> key{};
  // The bodies of the IDATs, each with its CRC right after it in the file: checked apart from
  // the walk (on idle threads, while the bodies are joined); the walk checks every other
  // chunk's CRC, and those of empty IDATs.
  std::vector<std::span<const std::uint8_t>> idat;
  std::uint64_t idatBytes = 0;
};

constexpr std::size_t kHeaderBytes = 13;

// IHDR's fields as they stand; body holds kHeaderBytes bytes.
Header headerFields(std::span<const std::uint8_t> body) {
  Header h;
  h.width = be32(&body[0]);
  h.height = be32(&body[4]);
  h.depth = body[8];
  h.colourType = body[9];
  h.interlace = body[12];
  return h;
}

MaybeError parseHeader(std::span<const std::uint8_t> body, Header& h) {
  if (body.size() != kHeaderBytes) return invalid("bad IHDR length");
  h = headerFields(body);
  if (h.width == 0 || h.height == 0) return invalid("non-positive dimension");
  if (h.width > kMaxPngNumber || h.height > kMaxPngNumber) return invalid("dimension too large");
  bool ok = false;
  switch (h.colourType) {
    case kGrey:
      ok = h.depth == 1 || h.depth == 2 || h.depth == 4 || h.depth == 8 || h.depth == 16;
      break;
    case kIndexed:
      ok = h.depth == 1 || h.depth == 2 || h.depth == 4 || h.depth == 8;
      break;
    case kTruecolour:
    case kGreyAlpha:
    case kTruecolourAlpha:
      ok = h.depth == 8 || h.depth == 16;
      break;
    default:
      break;
  }
  if (!ok) {
    return unsupported("bit depth " + std::to_string(h.depth) + ", colour type " +
                       std::to_string(h.colourType));
  }
  if (body[10] != 0) return unsupported("compression method " + std::to_string(body[10]));
  if (body[11] != 0) return unsupported("filter method " + std::to_string(body[11]));
  if (h.interlace > 1) return unsupported("interlace method " + std::to_string(h.interlace));
  if (std::uint64_t{h.width} * h.height > kMaxPixels) return unsupported("image too large");
  return std::nullopt;
}

MaybeError parsePalette(std::span<const std::uint8_t> body, Chunks& c) {
  const Header& h = c.header;
  if (h.colourType == kGrey || h.colourType == kGreyAlpha) {
    return invalid("PLTE in a greyscale image");
  }
  std::size_t n = body.size() / 3;
  if (body.size() % 3 != 0 || n == 0 || n > 256) return invalid("bad PLTE length");
  // A suggested palette of a truecolour image has no effect on the pixels.
  if (h.colourType != kIndexed) return std::nullopt;
  if (n > (std::size_t{1} << h.depth)) return invalid("palette too large for the bit depth");
  c.palette.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    c.palette[i] = {body[3 * i], body[3 * i + 1], body[3 * i + 2], 255};
  }
  return std::nullopt;
}

MaybeError parseTransparency(std::span<const std::uint8_t> body, Chunks& c) {
  // A key sample is two bytes whatever the depth; only the bits the depth has are compared
  // with the pixels (libpng does the same), so a key of 0x01ff matches 8-bit samples of 0xff.
  const int depth = c.header.depth;
  const auto sample = [&](std::size_t at) {
    return static_cast<std::uint16_t>(be16(&body[at]) & ((1u << depth) - 1));
  };
  switch (c.header.colourType) {
    case kGrey:
      if (body.size() != 2) return invalid("bad tRNS length");
      c.hasKey = true;
      c.key = {sample(0), 0, 0};
      return std::nullopt;
    case kTruecolour:
      if (body.size() != 6) return invalid("bad tRNS length");
      c.hasKey = true;
      c.key = {sample(0), sample(2), sample(4)};
      return std::nullopt;
    case kIndexed:
      if (body.size() > c.palette.size()) return invalid("tRNS longer than the palette");
      for (std::size_t i = 0; i < body.size(); ++i) c.palette[i].a = body[i];
      return std::nullopt;
    default:
      return invalid("tRNS in an image with an alpha channel");
  }
}

MaybeError checkSignature(std::span<const std::uint8_t> data) {
  if (data.size() < kSignature.size()) return eofError();
  if (std::memcmp(data.data(), kSignature.data(), kSignature.size()) != 0) {
    return invalid("not a PNG file");
  }
  return std::nullopt;
}

struct Chunk {
  std::uint32_t type = 0;
  std::span<const std::uint8_t> body;  // its type before it and its CRC after it in the file
};

Error checksumError() { return invalid("invalid checksum"); }

// Whether the CRC a chunk states is that of its type and body, as they lie in the file.
bool crcMatches(std::span<const std::uint8_t> body) {
  return libdeflate_crc32(0, body.data() - 4, body.size() + 4) == be32(body.data() + body.size());
}

// Reads the framing of the chunk at pos, checking its length but not yet its CRC, and moves
// pos past it.
MaybeError readChunkFrame(std::span<const std::uint8_t> data, std::size_t& pos, Chunk& chunk) {
  if (data.size() - pos < 8) return eofError();
  std::uint32_t length = be32(&data[pos]);
  chunk.type = be32(&data[pos + 4]);
  if (length > kMaxPngNumber) return invalid("chunk length too large");
  if (data.size() - pos - 8 < std::uint64_t{length} + 4) return eofError();
  chunk.body = data.subspan(pos + 8, length);
  pos += std::size_t{length} + 12;
  return std::nullopt;
}

// Reads the chunk at pos, checking its length and CRC, and moves pos past it.
MaybeError readChunk(std::span<const std::uint8_t> data, std::size_t& pos, Chunk& chunk) {
  if (MaybeError err = readChunkFrame(data, pos, chunk)) return err;
  if (!crcMatches(chunk.body)) return checksumError();
  return std::nullopt;
}

// Checks the CRC of every IDAT with a body and, when `joined` is given, copies the bodies one
// after another into it: in runs of whole chunks on this thread and on the pool's threads free
// now, each claimed from a counter so that the step finishes alone if no helper comes. Returns
// the threads it ran on, 0 when a CRC does not match.
unsigned checkAndJoinIdat(const Chunks& c, std::uint8_t* joined, ComputePool& pool) {
  const std::size_t n = c.idat.size();
  // Runs of chunks: run k is chunks [firsts[k], firsts[k + 1]), its bodies joined from
  // offset starts[k] on. Per run, not per chunk: a file of tiny IDATs costs no more here.
  std::vector<std::size_t> firsts{0}, starts{0};
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    at += c.idat[i].size();
    if (at - starts.back() >= kMinIdatRunBytes && i + 1 < n) {
      firsts.push_back(i + 1);
      starts.push_back(at);
    }
  }
  firsts.push_back(n);
  const std::size_t runs = firsts.size() - 1;
  const unsigned threads =
      static_cast<unsigned>(std::min<std::size_t>(runs, runs > 1 ? freeThreads(pool) : 1));
  std::atomic<bool> matched{true};
  claimInTurn(&pool, threads, runs, [&](auto claim) {
    for (std::size_t k; (k = claim()) < runs;) {
      std::size_t to = starts[k];
      for (std::size_t i = firsts[k]; i < firsts[k + 1]; ++i) {
        if (!crcMatches(c.idat[i])) matched.store(false, std::memory_order_relaxed);
        if (joined) std::memcpy(joined + to, c.idat[i].data(), c.idat[i].size());
        to += c.idat[i].size();
      }
    }
  });
  return matched.load() ? threads : 0;
}

// Walks the chunks up to IEND, checking the order of the interpreted chunks and every CRC but
// those of IDATs with a body, whose bodies go to c.idat.
MaybeError walkChunks(std::span<const std::uint8_t> data, Chunks& c) {
  if (MaybeError err = checkSignature(data)) return err;
  bool seenHeader = false, seenPalette = false, seenTransparency = false;
  bool inData = false, dataEnded = false;
  std::size_t pos = kSignature.size();
  for (;;) {
    Chunk chunk;
    if (MaybeError err = readChunkFrame(data, pos, chunk)) return err;
    const std::uint32_t type = chunk.type;
    if (type == kIDAT && !chunk.body.empty()) {
      c.idat.push_back(chunk.body);
    } else if (!crcMatches(chunk.body)) {
      return checksumError();
    }
    const std::span<const std::uint8_t> body = chunk.body;

    if (!seenHeader && type != kIHDR) return invalid("chunk out of order");
    if (inData && type != kIDAT) {
      inData = false;
      dataEnded = true;
    }
    MaybeError err;
    switch (type) {
      case kIHDR:
        if (seenHeader) return invalid("chunk out of order");
        seenHeader = true;
        err = parseHeader(body, c.header);
        break;
      case kPLTE:
        if (seenPalette || seenTransparency || inData || dataEnded) {
          return invalid("chunk out of order");
        }
        seenPalette = true;
        err = parsePalette(body, c);
        break;
      case kTRNS:
        if (seenTransparency || inData || dataEnded ||
            (c.header.colourType == kIndexed && !seenPalette)) {
          return invalid("chunk out of order");
        }
        seenTransparency = true;
        err = parseTransparency(body, c);
        break;
      case kIDAT:
        if (dataEnded || (c.header.colourType == kIndexed && !seenPalette)) {
          return invalid("chunk out of order");
        }
        inData = true;
        c.idatBytes += body.size();
        break;
      case kIEND:
        if (!inData && !dataEnded) return invalid("missing IDAT chunk");
        if (!body.empty()) return invalid("bad IEND length");
        return std::nullopt;
      default:
        break;  // every other chunk has no effect on the pixels
    }
    if (err) return err;
  }
}

// The walk, with the IDAT CRCs it left checked at the end. Several IDATs of a file that walks
// clean are joined meanwhile (chunk framing always stands between them) into `joined`, pooled
// memory whose pages are already mapped. An error the walk found after an IDAT whose CRC fails
// gives way to the checksum error, as a walk that checked each CRC in turn would have stopped
// there. The threads the check ran on go to idatThreads.
MaybeError readChunks(std::span<const std::uint8_t> data, Chunks& c, ComputePool& pool,
                      std::vector<std::uint8_t>& joined, unsigned& idatThreads) {
  MaybeError err = walkChunks(data, c);
  if (!err && c.idat.size() > 1) joined = BufferPool::shared().take(c.idatBytes);
  idatThreads = checkAndJoinIdat(c, joined.empty() ? nullptr : joined.data(), pool);
  if (idatThreads == 0) return checksumError();
  return err;
}

// Rows are unfiltered in place, one at a time, by the kernel set this build has.
void unfilter(int bpp, int filter, std::uint8_t* cur, const std::uint8_t* prev, std::size_t n) {
  png::unfilterKernels().row(bpp, filter, cur, prev, n);
}

// ---- Pixel conversion of unfiltered rows.

// The output layouts; which one an image gets follows from its IHDR and tRNS.
enum class Layout { kGray8, kGray16, kRGBA8, kRGBA16, kPaletted };

Layout layoutOf(const Chunks& c) {
  const Header& h = c.header;
  switch (h.colourType) {
    case kIndexed:
      return Layout::kPaletted;
    case kGrey:
      if (!c.hasKey) return h.depth == 16 ? Layout::kGray16 : Layout::kGray8;
      return h.depth == 16 ? Layout::kRGBA16 : Layout::kRGBA8;
    default:
      return h.depth == 16 ? Layout::kRGBA16 : Layout::kRGBA8;
  }
}

// Sample i of a row of 1-, 2- or 4-bit samples, most significant bits first.
std::uint8_t packedSample(const std::uint8_t* row, std::size_t i, int depth) {
  std::size_t bit = i * static_cast<std::size_t>(depth);
  int shift = 8 - depth - static_cast<int>(bit & 7);
  return static_cast<std::uint8_t>((row[bit >> 3] >> shift) & ((1 << depth) - 1));
}

// The word-at-a-time conversions below place bytes by this order.
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// Truecolour pixels to opaque RGBA in whole words: each load takes the pixel and the first
// bytes of the next, so the last pixel of a run is left to the caller (the bytes after a run
// may be another thread's).
void rgb8ToOpaque(const std::uint8_t* row, std::size_t n, std::uint8_t* out) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t v;
    std::memcpy(&v, row + 3 * i, 4);
    v |= 0xff000000u;  // little-endian: the fourth byte is alpha
    std::memcpy(out + 4 * i, &v, 4);
  }
}

void rgb16ToOpaque(const std::uint8_t* row, std::size_t n, std::uint16_t* out) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t v;
    std::memcpy(&v, row + 6 * i, 8);
    // Each big-endian sample to the machine's order, then the fourth one, alpha, opaque.
    v = ((v & 0x00ff00ff00ff00ffull) << 8) | ((v >> 8) & 0x00ff00ff00ff00ffull);
    v |= 0xffff000000000000ull;
    std::memcpy(out + 4 * i, &v, 8);
  }
}

// Where one row of a pass lands: the first output sample and the samples between pixels.
template <class T>
struct Target {
  T* out;
  std::size_t step;
};

struct Converter {
  const Chunks& c;
  int depth, colourType;
  std::uint8_t maxIndex = 0;  // largest palette index seen

  // Scale factor taking a grey sample of the bit depth to 8 bits.
  int greyScale() const { return 255 / ((1 << (depth < 8 ? depth : 8)) - 1); }

  void toGray8(const std::uint8_t* row, std::size_t n, Target<std::uint8_t> t) const {
    if (depth == 8) {
      for (std::size_t i = 0; i < n; ++i) t.out[i * t.step] = row[i];
      return;
    }
    int scale = greyScale();
    for (std::size_t i = 0; i < n; ++i) {
      t.out[i * t.step] = static_cast<std::uint8_t>(packedSample(row, i, depth) * scale);
    }
  }

  void toGray16(const std::uint8_t* row, std::size_t n, Target<std::uint16_t> t) const {
    for (std::size_t i = 0; i < n; ++i) t.out[i * t.step] = be16(row + 2 * i);
  }

  void toRGBA8(const std::uint8_t* row, std::size_t n, Target<std::uint8_t> t) const {
    std::uint8_t* o = t.out;
    switch (colourType) {
      case kGrey: {
        int scale = greyScale();
        for (std::size_t i = 0; i < n; ++i, o += t.step) {
          std::uint8_t v = depth == 8 ? row[i] : packedSample(row, i, depth);
          auto g = static_cast<std::uint8_t>(v * scale);
          o[0] = o[1] = o[2] = g;
          o[3] = v == c.key[0] ? 0 : 255;
        }
        break;
      }
      case kGreyAlpha:
        for (std::size_t i = 0; i < n; ++i, o += t.step) {
          o[0] = o[1] = o[2] = row[2 * i];
          o[3] = row[2 * i + 1];
        }
        break;
      case kTruecolour: {
        std::size_t i = 0;
        if (kLittleEndian && t.step == 4 && n > 0) {
          rgb8ToOpaque(row, n - 1, o);
          i = n - 1;
          o += 4 * i;
        }
        for (; i < n; ++i, o += t.step) {
          const std::uint8_t* p = row + 3 * i;
          o[0] = p[0];
          o[1] = p[1];
          o[2] = p[2];
          o[3] = 255;
        }
        if (c.hasKey) {
          o = t.out;
          for (std::size_t i = 0; i < n; ++i, o += t.step) {
            if (o[0] == c.key[0] && o[1] == c.key[1] && o[2] == c.key[2]) o[3] = 0;
          }
        }
        break;
      }
      default:  // truecolour with alpha
        if (t.step == 4) {
          std::memcpy(o, row, n * 4);
          break;
        }
        for (std::size_t i = 0; i < n; ++i, o += t.step) std::memcpy(o, row + 4 * i, 4);
        break;
    }
  }

  void toRGBA16(const std::uint8_t* row, std::size_t n, Target<std::uint16_t> t) const {
    std::uint16_t* o = t.out;
    switch (colourType) {
      case kGrey:
        for (std::size_t i = 0; i < n; ++i, o += t.step) {
          std::uint16_t v = be16(row + 2 * i);
          o[0] = o[1] = o[2] = v;
          o[3] = c.hasKey && v == c.key[0] ? 0 : 0xffff;
        }
        break;
      case kGreyAlpha:
        for (std::size_t i = 0; i < n; ++i, o += t.step) {
          o[0] = o[1] = o[2] = be16(row + 4 * i);
          o[3] = be16(row + 4 * i + 2);
        }
        break;
      case kTruecolour:
        if (kLittleEndian && t.step == 4 && !c.hasKey && n > 0) {
          rgb16ToOpaque(row, n - 1, o);
          row += 6 * (n - 1);
          o += 4 * (n - 1);
          n = 1;
        }
        for (std::size_t i = 0; i < n; ++i, o += t.step) {
          const std::uint8_t* p = row + 6 * i;
          o[0] = be16(p);
          o[1] = be16(p + 2);
          o[2] = be16(p + 4);
          o[3] = c.hasKey && o[0] == c.key[0] && o[1] == c.key[1] && o[2] == c.key[2] ? 0 : 0xffff;
        }
        break;
      default:
        for (std::size_t i = 0; i < n; ++i, o += t.step) {
          const std::uint8_t* p = row + 8 * i;
          o[0] = be16(p);
          o[1] = be16(p + 2);
          o[2] = be16(p + 4);
          o[3] = be16(p + 6);
        }
        break;
    }
  }

  void toPaletted(const std::uint8_t* row, std::size_t n, Target<std::uint8_t> t) {
    std::uint8_t m = maxIndex;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint8_t v = depth == 8 ? row[i] : packedSample(row, i, depth);
      t.out[i * t.step] = v;
      m = v > m ? v : m;
    }
    maxIndex = m;
  }
};

std::uint8_t maxOf(const std::vector<std::uint8_t>& v) {
  std::uint8_t m = 0;
  for (std::uint8_t x : v) m = x > m ? x : m;
  return m;
}

// Unfilters every pass in place and hands each finished row to emit(row, pass, rowIndex,
// columns). Rows of a pass follow each other in raw, each after its filter byte.
template <class Emit>
MaybeError unfilterPasses(const Header& h, std::vector<std::uint8_t>& raw, Emit&& emit) {
  std::span<const Pass> passes =
      h.interlace ? std::span<const Pass>(kAdam7) : std::span<const Pass>(&kWholeImage, 1);
  int bpp = h.filterBpp();
  std::size_t pos = 0;
  for (const Pass& p : passes) {
    std::uint32_t cols = passExtent(h.width, p.x0, p.dx);
    std::uint32_t rows = passExtent(h.height, p.y0, p.dy);
    if (cols == 0 || rows == 0) continue;
    std::size_t rowBytes = h.rowBytes(cols);
    const std::uint8_t* prev = nullptr;
    for (std::uint32_t j = 0; j < rows; ++j) {
      int filter = raw[pos];
      if (filter > 4) return invalid("bad filter type");
      std::uint8_t* cur = raw.data() + pos + 1;
      unfilter(bpp, filter, cur, prev, rowBytes);
      emit(cur, p, j, cols);
      prev = cur;
      pos += rowBytes + 1;
    }
  }
  return std::nullopt;
}

// How many threads the rows are unfiltered and converted on: the free ones when the step
// starts, as many as the image's size is worth, for a non-interlaced image (1: the serial loops).
unsigned rowThreads(const Header& h, const Chunks& c, std::size_t rawBytes, ComputePool& pool) {
  if (h.interlace != 0 || h.height < 2) return 1;
  // Packed palette indices go to a converter that tracks the largest index as it goes.
  if (layoutOf(c) == Layout::kPaletted && h.depth < 8) return 1;
  const std::size_t worth = png::wavefrontThreads(h.rowBytes(h.width), rawBytes);
  if (worth < 2) return 1;
  return static_cast<unsigned>(std::min<std::size_t>({freeThreads(pool), h.height, worth}));
}

struct RowWork {
  unsigned threads = 1;
  ComputePool* pool = nullptr;
};

// Unfilters the rows of a non-interlaced image on work.threads threads and hands every piece
// to finished; the error, before any row is touched, when a filter type is not one of 0 to 4.
MaybeError unfilterShared(const Header& h, std::vector<std::uint8_t>& raw, RowWork work,
                          const png::FinishedPiece& finished) {
  const png::FilteredRows rows{raw.data(), h.height, h.rowBytes(h.width), h.filterBpp()};
  if (!png::filterTypesValid(rows)) return invalid("bad filter type");
  png::unfilterWavefront(rows, work.threads, *work.pool, finished);
  return std::nullopt;
}

template <class Img, class T, class RowFn>
MaybeError convertInto(const Header& h, std::vector<std::uint8_t>& raw, Img& image, int channels,
                       RowWork work, RowFn&& rowFn) {
  image.width = static_cast<int>(h.width);
  image.height = static_cast<int>(h.height);
  const std::size_t samples = std::size_t{h.width} * h.height * channels;
  // Every sample is written below, so 8-bit planes may come from the pool unzeroed.
  if constexpr (sizeof(T) == 1) {
    image.pix = BufferPool::shared().take(samples);
  } else {
    image.pix.resize(samples);
  }
  T* base = image.pix.data();
  if (work.threads > 1) {
    // Each piece is converted on the thread that unfiltered it; rowFn keeps no state. Pieces
    // are whole bytes, so packed samples begin on a pixel too.
    const std::size_t bits = static_cast<std::size_t>(h.bitsPerPixel());
    const std::size_t step = static_cast<std::size_t>(channels);
    return unfilterShared(
        h, raw, work,
        [&](std::size_t y, std::size_t begin, std::size_t end, const std::uint8_t* row) {
          std::size_t first = begin * 8 / bits;
          std::size_t last = std::min<std::size_t>(h.width, end * 8 / bits);
          rowFn(row + begin, last - first, Target<T>{base + (y * h.width + first) * step, step});
        });
  }
  return unfilterPasses(
      h, raw, [&](const std::uint8_t* row, const Pass& p, std::uint32_t j, std::uint32_t cols) {
        std::size_t y = p.y0 + std::size_t{j} * p.dy;
        T* out = base + (y * h.width + p.x0) * channels;
        rowFn(row, cols, Target<T>{out, std::size_t{p.dx} * channels});
      });
}

// The formats whose unfiltered rows already are the pixels: on one thread the filter bytes are
// squeezed out in place and the buffer becomes the image's, without a copy.
bool rowsArePixels(const Header& h, const Chunks& c) {
  if (h.interlace != 0 || h.depth != 8) return false;
  return (h.colourType == kGrey && !c.hasKey) || h.colourType == kTruecolourAlpha ||
         h.colourType == kIndexed;
}

Decoded fail(Error e) { return Decoded{std::nullopt, std::move(e)}; }

// Unfilters the rows one after another and squeezes the filter bytes out in place.
MaybeError squeezeInPlace(const Header& h, std::vector<std::uint8_t>& raw) {
  std::size_t rowBytes = h.rowBytes(h.width);
  int bpp = h.filterBpp();
  const std::uint8_t* prev = nullptr;
  for (std::size_t y = 0; y < h.height; ++y) {
    std::uint8_t* src = raw.data() + y * (rowBytes + 1);
    int filter = src[0];
    if (filter > 4) return invalid("bad filter type");
    unfilter(bpp, filter, src + 1, prev, rowBytes);
    // The row moves down by y + 1 bytes, onto the filter bytes of the rows above; the
    // previous row, already moved, ends right where this one starts.
    std::uint8_t* dst = raw.data() + y * rowBytes;
    std::memmove(dst, src + 1, rowBytes);
    prev = dst;
  }
  raw.resize(std::size_t{h.height} * rowBytes);
  return std::nullopt;
}

// The same on several threads, each row copied into pixel memory of its own once done: the
// squeeze in place cannot run out of order, since a row moves onto bytes of the rows above.
MaybeError copyOut(const Header& h, std::vector<std::uint8_t>& raw, RowWork work) {
  const std::size_t rowBytes = h.rowBytes(h.width);
  BufferPool& pool = BufferPool::shared();
  std::vector<std::uint8_t> pix = pool.take(std::size_t{h.height} * rowBytes);
  MaybeError err = unfilterShared(
      h, raw, work,
      [&](std::size_t y, std::size_t begin, std::size_t end, const std::uint8_t* row) {
        std::memcpy(pix.data() + y * rowBytes + begin, row + begin, end - begin);
      });
  if (err) {
    pool.give(std::move(pix));
    return err;
  }
  pool.give(std::move(raw));
  raw = std::move(pix);
  return std::nullopt;
}

Decoded decodeRowsArePixels(const Chunks& c, std::vector<std::uint8_t> raw, RowWork work) {
  const Header& h = c.header;
  if (MaybeError err = work.threads > 1 ? copyOut(h, raw, work) : squeezeInPlace(h, raw)) {
    return fail(*err);
  }
  int w = static_cast<int>(h.width), ht = static_cast<int>(h.height);
  switch (h.colourType) {
    case kGrey:
      return {Gray8{w, ht, std::move(raw)}, std::nullopt};
    case kTruecolourAlpha:
      return {RGBA8{w, ht, false, std::move(raw)}, std::nullopt};
    default: {
      Paletted p{w, ht, std::move(raw), c.palette};
      std::uint8_t m = maxOf(p.pix);
      // Indices beyond the palette read as opaque black, so every index has a colour.
      if (m >= p.palette.size()) p.palette.resize(std::size_t{m} + 1, PaletteColor{0, 0, 0, 255});
      return {std::move(p), std::nullopt};
    }
  }
}

Decoded decodeConverted(const Chunks& c, std::vector<std::uint8_t>& raw, RowWork work) {
  const Header& h = c.header;
  Converter conv{c, h.depth, h.colourType};
  MaybeError err;
  Image image;
  switch (layoutOf(c)) {
    case Layout::kGray8: {
      Gray8 g;
      err = convertInto<Gray8, std::uint8_t>(
          h, raw, g, 1, work, [&](auto row, auto n, auto t) { conv.toGray8(row, n, t); });
      image = std::move(g);
      break;
    }
    case Layout::kGray16: {
      Gray16 g;
      err = convertInto<Gray16, std::uint16_t>(
          h, raw, g, 1, work, [&](auto row, auto n, auto t) { conv.toGray16(row, n, t); });
      image = std::move(g);
      break;
    }
    case Layout::kRGBA8: {
      RGBA8 g;
      // Opaque truecolour is premultiplied as it stands; alpha or tRNS keeps it straight.
      g.premultiplied = h.colourType == kTruecolour && !c.hasKey;
      err = convertInto<RGBA8, std::uint8_t>(
          h, raw, g, 4, work, [&](auto row, auto n, auto t) { conv.toRGBA8(row, n, t); });
      image = std::move(g);
      break;
    }
    case Layout::kRGBA16: {
      RGBA16 g;
      g.premultiplied = h.colourType == kTruecolour && !c.hasKey;
      err = convertInto<RGBA16, std::uint16_t>(
          h, raw, g, 4, work, [&](auto row, auto n, auto t) { conv.toRGBA16(row, n, t); });
      image = std::move(g);
      break;
    }
    case Layout::kPaletted: {
      Paletted g;
      err = convertInto<Paletted, std::uint8_t>(
          h, raw, g, 1, work, [&](auto row, auto n, auto t) { conv.toPaletted(row, n, t); });
      g.palette = c.palette;
      if (conv.maxIndex >= g.palette.size()) {
        g.palette.resize(std::size_t{conv.maxIndex} + 1, PaletteColor{0, 0, 0, 255});
      }
      image = std::move(g);
      break;
    }
  }
  if (err) return fail(*err);
  return {std::move(image), std::nullopt};
}

Decoded decodeChecked(std::span<const std::uint8_t> data, ComputePool& threads,
                      PngDecodeTrace* trace) {
  // One IDAT is inflated where it lies; several are joined while their CRCs are checked.
  BufferPool& pool = BufferPool::shared();
  std::vector<std::uint8_t> joined;
  Chunks c;
  unsigned idatThreads = 1;
  MaybeError chunksErr = readChunks(data, c, threads, joined, idatThreads);
  if (trace) trace->idatThreads = idatThreads;
  if (chunksErr) return fail(*chunksErr);
  const Header& h = c.header;

  std::span<const Pass> passes =
      h.interlace ? std::span<const Pass>(kAdam7) : std::span<const Pass>(&kWholeImage, 1);
  std::uint64_t rawBytes = 0;
  for (const Pass& p : passes) {
    std::uint64_t cols = passExtent(h.width, p.x0, p.dx);
    std::uint64_t rows = passExtent(h.height, p.y0, p.dy);
    if (cols != 0) rawBytes += rows * (1 + h.rowBytes(cols));
  }
  if (rawBytes > c.idatBytes * kMaxInflateRatio) return fail(eofError());

  const std::uint8_t* in = c.idat.size() > 1 ? joined.data()
                           : c.idat.empty()  ? nullptr
                                             : c.idat.front().data();
  Decompressor inflater(libdeflate_alloc_decompressor());
  if (!inflater) return fail(unsupported("out of memory"));
  std::vector<std::uint8_t> raw = pool.take(rawBytes);
  // Streams joined from pieces, as our encoder writes them, inflate piece by piece while
  // threads are idle; anything that does not check leaves it to the one serial inflate, which
  // then also gives the error.
  const unsigned helpers = threads.idleThreads();
  const std::size_t pieces =
      std::min<std::size_t>((helpers + 1) * kPiecesPerThread, c.idatBytes / kMinPieceBytes);
  bool inflated = h.interlace == 0 && helpers + 1 >= kMinPieceThreads &&
                  pieces >= kMinPieceThreads &&
                  png::inflatePieces({in, c.idatBytes}, raw.data(), raw.size(), pieces, threads);
  if (trace) trace->piecesInflated = inflated;
  // Any other stream, while threads are idle, by speculation: the same bytes or a refusal. Not
  // for 16-bit samples, whose rows and pixels alone fill the image's budget: the speculation's
  // buffers (up to twice the rows) would not fit in it.
  const bool speculated =
      !inflated && h.depth <= 8 &&
      png::inflateSpeculative({in, c.idatBytes}, raw.data(), raw.size(), threads);
  if (trace) trace->speculativelyInflated = speculated;
  inflated = inflated || speculated;
  switch (inflated ? LIBDEFLATE_SUCCESS
                   : libdeflate_zlib_decompress(inflater.get(), in, c.idatBytes, raw.data(),
                                                raw.size(), nullptr)) {
    case LIBDEFLATE_SUCCESS:
      break;
    case LIBDEFLATE_SHORT_OUTPUT:
      return fail(eofError());
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      return fail(invalid("too much image data"));
    default:
      return fail(invalid("corrupt image data"));
  }
  pool.give(std::move(joined));
  const RowWork work{rowThreads(h, c, raw.size(), threads), &threads};
  if (trace) trace->rowThreads = work.threads;
  if (rowsArePixels(h, c)) return decodeRowsArePixels(c, std::move(raw), work);
  Decoded decoded = decodeConverted(c, raw, work);
  pool.give(std::move(raw));
  return decoded;
}

}  // namespace

std::optional<PngSize> peekPngSize(std::span<const std::uint8_t> data) {
  if (checkSignature(data)) return std::nullopt;
  std::size_t pos = kSignature.size();
  Chunk first;
  if (readChunk(data, pos, first) || first.type != kIHDR || first.body.size() != kHeaderBytes) {
    return std::nullopt;
  }
  Header h = headerFields(first.body);
  return PngSize{h.width, h.height};
}

Decoded decodePng(std::span<const std::uint8_t> data) {
  return decodePng(data, ComputePool::shared(), nullptr);
}

Decoded decodePng(std::span<const std::uint8_t> data, ComputePool& pool, PngDecodeTrace* trace) {
  // Sizes are bounded before allocating, but the bound may still exceed what the machine has.
  try {
    return decodeChecked(data, pool, trace);
  } catch (const std::bad_alloc&) {
    return fail(unsupported("image too large for the available memory"));
  }
}

}  // namespace img
