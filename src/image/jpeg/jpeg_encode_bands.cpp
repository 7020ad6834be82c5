// Bands coded on the pool by libjpeg, their first MCUs recoded by our coder at the seams.
#include "image/jpeg/jpeg_encode_bands.hpp"

// clang-format off
#include <jerror.h>
#include <jpegint.h>  // struct jpeg_entropy_encoder, whose MCU hook the bands wrap
// clang-format on

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "image/jpeg/jpeg_compressor.hpp"
#include "image/jpeg/jpeg_huffman.hpp"
#include "image/spread.hpp"

namespace img::jpeg {

namespace {

// Bands per thread of the pool in one window, so that uneven bands, and threads that start late
// or are preempted, even out.
constexpr int kBandsPerThread = 3;
// Baseline allows at most ten blocks in an MCU.
constexpr int kMaxBlocks = 10;
// Room for a band's libjpeg output to start with: a quarter byte a pixel holds a photo at
// quality 75 several times over; noisier bands grow it.
constexpr std::size_t kFirstOutputBytes = 64 * 1024;
constexpr double kOutputBytesPerPixel = 0.25;

constexpr std::uint8_t kEoi[] = {0xFF, 0xD9};

using Block = std::array<std::int16_t, 64>;

}  // namespace

// One band's work. libjpeg codes the band as a stream of its own, which starts from DC
// predictors of 0; so the band's first MCU goes to libjpeg with its AC coefficients zeroed
// (a stand-in of known length whose only purpose is to leave the right predictors behind),
// and the real one is coded at the join. After the last MCU comes a stand-in of zero
// differences and EOBs, which ends in a 0 bit: the 1-bits of libjpeg's padding after it
// then show exactly where the band's bits end.
struct Band {
  int firstRow = 0, rows = 0;  // coded MCU rows
  bool wantHeader = false;

  // From the band's compressor: the component of each block of an MCU, the code tables of
  // each component, libjpeg's own MCU coder.
  int blocksInMcu = 0;
  long long mcuCount = 0;
  std::array<int, kMaxBlocks> component{};
  std::array<HuffmanCodes, 3> dc, ac;
  boolean (*libjpegMcu)(j_compress_ptr, JBLOCKROW*) = nullptr;

  // Coding.
  long long mcus = 0;
  std::array<Block, kMaxBlocks> first{};    // the real first MCU
  std::array<Block, kMaxBlocks> standIn{};  // DC only, or zero differences at the end
  std::array<JBLOCKROW, kMaxBlocks> standInRows{};
  std::array<int, 3> predictors{};  // DC of the last block of each component
  std::string failure;

  // libjpeg's output: the header, the scan, EOI. After coding, the scan unstuffed, and where
  // the band's own bits (the MCUs after the first) lie in it.
  Buffer output;
  std::size_t outputSize = 0, headerSize = 0;
  std::uint64_t bitsFrom = 0, bitCount = 0;
  ChromaDqt chromaDqt{};

  // The join: the first MCU coded against the band before, the bits before this band's first
  // whole byte, and the stuffed bytes that end within the band.
  BitWriter firstBits;
  std::uint32_t leadBits = 0;
  int leadCount = 0;
  Buffer out;
  std::size_t outSize = 0;

  std::vector<PlaneScratch> scratch;
  // libjpeg's state lives here, not on the stack, so that it stays defined across its jumps.
  jpeg_compress_struct cinfo{};
  ErrorManager errors{};
  jpeg_destination_mgr destination{};
};

namespace {

Band& bandOf(j_compress_ptr cinfo) { return *static_cast<Band*>(cinfo->client_data); }

boolean codeMcu(j_compress_ptr cinfo, JBLOCKROW* blocks) {
  Band& band = bandOf(cinfo);
  if (band.mcus == 0) {
    // Everything before the scan is out by now.
    band.headerSize = band.output.size() - cinfo->dest->free_in_buffer;
    for (int k = 0; k < band.blocksInMcu; ++k) {
      std::memcpy(band.first[k].data(), blocks[k][0], sizeof(Block));
      band.standIn[k] = {};
      band.standIn[k][0] = blocks[k][0][0];
    }
    (*band.libjpegMcu)(cinfo, band.standInRows.data());
  } else {
    (*band.libjpegMcu)(cinfo, blocks);
  }
  for (int k = 0; k < band.blocksInMcu; ++k) band.predictors[band.component[k]] = blocks[k][0][0];
  if (++band.mcus == band.mcuCount) {
    for (int k = 0; k < band.blocksInMcu; ++k) {
      band.standIn[k] = {};
      band.standIn[k][0] = static_cast<std::int16_t>(band.predictors[band.component[k]]);
    }
    (*band.libjpegMcu)(cinfo, band.standInRows.data());
  }
  return TRUE;
}

void initOutput(j_compress_ptr cinfo) {
  Band& band = bandOf(cinfo);
  cinfo->dest->next_output_byte = band.output.data();
  cinfo->dest->free_in_buffer = band.output.size();
}

boolean growOutput(j_compress_ptr cinfo) {
  Band& band = bandOf(cinfo);
  std::size_t used = band.output.size();
  bool grown = true;
  try {
    band.output.resize(used * 2, used);
  } catch (...) {
    grown = false;  // nothing may unwind through libjpeg
  }
  if (!grown) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  cinfo->dest->next_output_byte = band.output.data() + used;
  cinfo->dest->free_in_buffer = band.output.size() - used;
  return TRUE;
}

void termOutput(j_compress_ptr cinfo) {
  Band& band = bandOf(cinfo);
  band.outputSize = band.output.size() - cinfo->dest->free_in_buffer;
}

// The libjpeg part of a band. Nothing with a destructor is alive here: errors jump back into
// this frame.
bool runCompressor(Band& band, const Source& source, const Layout& layout) {
  jpeg_compress_struct& cinfo = band.cinfo;
  jpeg_destination_mgr& destination = band.destination;
  cinfo = {};
  installErrors(cinfo, band.errors);
  if (setjmp(band.errors.jump) != 0) {
    char message[JMSG_LENGTH_MAX] = {};
    (*cinfo.err->format_message)(reinterpret_cast<j_common_ptr>(&cinfo), message);
    band.failure.assign(message);  // within the room reserved before: no allocation
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  cinfo.client_data = &band;
  destination.init_destination = initOutput;
  destination.empty_output_buffer = growOutput;
  destination.term_destination = termOutput;
  cinfo.dest = &destination;
  int height = band.rows * layout.unit;
  configure(cinfo, source, layout.codedWidth(), height);
  jpeg_start_compress(&cinfo, TRUE);

  band.blocksInMcu = cinfo.blocks_in_MCU;
  band.mcuCount = static_cast<long long>(cinfo.MCUs_per_row) * cinfo.MCU_rows_in_scan;
  for (int k = 0; k < cinfo.blocks_in_MCU; ++k) {
    band.component[k] = cinfo.MCU_membership[k];
    band.standInRows[k] = reinterpret_cast<JBLOCKROW>(band.standIn[k].data());
  }
  for (int c = 0; c < cinfo.comps_in_scan; ++c) {
    const JHUFF_TBL* dc = cinfo.dc_huff_tbl_ptrs[cinfo.cur_comp_info[c]->dc_tbl_no];
    const JHUFF_TBL* ac = cinfo.ac_huff_tbl_ptrs[cinfo.cur_comp_info[c]->ac_tbl_no];
    band.dc[c] = deriveCodes(dc->bits, dc->huffval);
    band.ac[c] = deriveCodes(ac->bits, ac->huffval);
  }
  band.libjpegMcu = cinfo.entropy->encode_mcu;
  cinfo.entropy->encode_mcu = codeMcu;

  int y0 = band.firstRow * layout.unit;
  for (int y = 0; y < height; y += kBatchRows)
    writeBatch(cinfo, source, band.scratch, layout, y0 + y, y0 + height);
  if (band.wantHeader) band.chromaDqt = chromaDqtEntry(cinfo);
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// Bits the stand-in MCUs take: libjpeg coded them exactly as our coder does.
std::uint64_t standInBits(Band& band, const std::array<int, 3>& startPredictors, bool atEnd) {
  BitWriter bits;
  bits.reserveMcu();
  std::array<int, 3> predictors = startPredictors;
  for (int k = 0; k < band.blocksInMcu; ++k) {
    int c = band.component[k];
    Block block{};
    block[0] = atEnd ? static_cast<std::int16_t>(band.predictors[c]) : band.first[k][0];
    encodeBlock(bits, block.data(), predictors[c], band.dc[c], band.ac[c]);
  }
  return bits.bitLength();
}

// Removes the 0x00 libjpeg stuffed after each 0xFF; returns the new length.
std::size_t unstuff(std::uint8_t* data, std::size_t size) {
  std::size_t to = 0, from = 0;
  while (from < size) {
    const void* ff = std::memchr(data + from, 0xFF, size - from);
    std::size_t stop =
        ff ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - data) + 1 : size;
    if (to != from) std::memmove(data + to, data + from, stop - from);
    to += stop - from;
    from = ff ? stop + 1 : stop;
  }
  return to;
}

// True when one of the eight bytes of w is 0xFF.
bool holdsFF(std::uint64_t w) {
  std::uint64_t x = ~w;
  return ((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) != 0;
}

std::uint32_t readBits(const std::uint8_t* bytes, std::uint64_t at, int count) {
  std::uint32_t v = 0;
  for (int i = 0; i < count; ++i, ++at) v = (v << 1) | ((bytes[at / 8] >> (7 - at % 8)) & 1u);
  return v;
}

// Writes a bit string as stuffed bytes: a 0x00 after every 0xFF.
class Stuffer {
 public:
  Stuffer(std::uint8_t* out, std::uint32_t carry, int count)
      : out_(out), carry_(carry), count_(count) {}

  // `count` bits of `bits`, from bit `from` on.
  void append(const std::uint8_t* bits, std::uint64_t from, std::uint64_t count) {
    int align = static_cast<int>(std::min<std::uint64_t>((8 - from % 8) % 8, count));
    if (align) put(readBits(bits, from, align), align);
    bits += (from + align) / 8;
    count -= align;
    std::uint64_t whole = count / 8;
    int p = count_;
    std::uint64_t carry = carry_;
    std::uint64_t i = 0;
    // Eight bytes at a time while none of them needs stuffing.
    for (; i + 8 <= whole; i += 8) {
      std::uint64_t in;
      std::memcpy(&in, bits + i, 8);
      in = __builtin_bswap64(in);
      std::uint64_t word = p ? (carry << (64 - p)) | (in >> p) : in;
      if (holdsFF(word)) {
        for (int b = 0; b < 8; ++b) emit(static_cast<std::uint8_t>(word >> (56 - 8 * b)));
      } else {
        std::uint64_t big = __builtin_bswap64(word);
        std::memcpy(out_, &big, 8);
        out_ += 8;
      }
      carry = p ? in & ((1ull << p) - 1) : 0;
    }
    for (; i < whole; ++i) {
      emit(static_cast<std::uint8_t>(((carry << 8) | bits[i]) >> p));
      carry = bits[i] & ((1u << p) - 1);
    }
    carry_ = static_cast<std::uint32_t>(carry);
    int rest = static_cast<int>(count % 8);
    if (rest) put(bits[whole] >> (8 - rest), rest);
  }

  // Fills the last byte with 1-bits, as libjpeg ends a scan.
  void padWithOnes() {
    if (count_) put((1u << (8 - count_)) - 1, 8 - count_);
  }

  std::uint8_t* end() const { return out_; }

 private:
  void put(std::uint32_t v, int n) {  // n <= 8
    carry_ = (carry_ << n) | v;
    count_ += n;
    if (count_ >= 8) {
      count_ -= 8;
      emit(static_cast<std::uint8_t>(carry_ >> count_));
      carry_ &= (1u << count_) - 1;
    }
  }

  void emit(std::uint8_t byte) {
    *out_++ = byte;
    if (byte == 0xFF) *out_++ = 0x00;
  }

  std::uint8_t* out_;
  std::uint32_t carry_;
  int count_;
};

}  // namespace

BandCoder::BandCoder(const Source& source, const Layout& layout, ComputePool& pool, int bandRows)
    : source_(source), layout_(layout), pool_(pool), bandRows_(bandRows) {}

BandCoder::~BandCoder() = default;

BandCoder::Tail BandCoder::append(Tail t, const std::uint8_t* bits, std::uint64_t from,
                                  std::uint64_t count) {
  int after = static_cast<int>((t.count + count) % 8);
  if (count >= static_cast<std::uint64_t>(after))
    return {readBits(bits, from + count - after, after), after};
  // The whole string fits into the open byte.
  int n = static_cast<int>(count);
  return {(t.bits << n) | readBits(bits, from, n), after};
}

void BandCoder::codeBand(Band& band) {
  band.mcus = 0;
  band.failure.clear();
  if (!runCompressor(band, source_, layout_)) return;

  // The scan: after the header, before EOI.
  std::uint8_t* scan = band.output.data() + band.headerSize;
  std::size_t bytes = unstuff(scan, band.outputSize - band.headerSize - sizeof kEoi);
  const int last = band.component[band.blocksInMcu - 1];
  if (bytes == 0 || (band.ac[last].code[0] & 1) != 0) {
    band.failure = "cannot find the end of a band";  // only with tables other than ours
    return;
  }
  int padding = __builtin_ctz(~static_cast<unsigned>(scan[bytes - 1]));
  std::uint64_t total = bytes * 8 - padding;
  band.bitsFrom = standInBits(band, {0, 0, 0}, false);
  std::uint64_t end = standInBits(band, band.predictors, true);
  band.bitCount = total - band.bitsFrom - end;
}

// Serial, in band order: cheap, one MCU per band.
void BandCoder::join(Band& band) {
  band.firstBits.clear();
  band.firstBits.reserveMcu();
  for (int k = 0; k < band.blocksInMcu; ++k) {
    int c = band.component[k];
    encodeBlock(band.firstBits, band.first[k].data(), predictors_[c], band.dc[c], band.ac[c]);
  }
  band.firstBits.finish();
  for (int c = 0; c < 3; ++c) predictors_[c] = band.predictors[c];
  band.leadBits = tail_.bits;
  band.leadCount = tail_.count;
  std::uint64_t bits = band.leadCount + band.firstBits.finishedBits() + band.bitCount;
  band.out.resize((bits / 8 + 1) * 2);
  tail_ = append(tail_, band.firstBits.bytes(), 0, band.firstBits.finishedBits());
  tail_ = append(tail_, scanOf(band), band.bitsFrom, band.bitCount);
}

const std::uint8_t* BandCoder::scanOf(const Band& band) {
  return band.output.data() + band.headerSize;
}

void BandCoder::stuff(Band& band, bool last) {
  Stuffer out(band.out.data(), band.leadBits, band.leadCount);
  out.append(band.firstBits.bytes(), 0, band.firstBits.finishedBits());
  out.append(scanOf(band), band.bitsFrom, band.bitCount);
  if (last) out.padWithOnes();
  band.outSize = static_cast<std::size_t>(out.end() - band.out.data());
}

// Memory is taken here, before the bands run: mapping memory while other threads fault pages
// in stalls them all, for milliseconds on a busy machine.
void BandCoder::prepare(std::size_t count, int size, int rows) {
  auto room = static_cast<std::size_t>(static_cast<double>(size) * layout_.unit *
                                       layout_.codedWidth() * kOutputBytesPerPixel) +
              kFirstOutputBytes;
  while (bands_.size() < count) bands_.push_back(std::make_unique<Band>());
  for (std::size_t i = 0; i < count; ++i) {
    Band& band = *bands_[i];
    band.firstRow = nextRow_ + static_cast<int>(i) * size;
    band.rows = std::min(size, nextRow_ + rows - band.firstRow);
    band.wantHeader = nextRow_ == 0 && i == 0;
    band.output.resize(room);
    if (band.scratch.empty()) band.scratch = makeScratch(source_, layout_);
    band.failure.reserve(JMSG_LENGTH_MAX);
  }
}

bool BandCoder::codeRows(int mcuRows, const ByteSink& out) {
  int total = layout_.codedMcuRows();
  int rows = std::clamp(mcuRows, 1, total - nextRow_);
  // The caller and the workers free now: on a busy pool one band, nearly the serial cost.
  const int threads = static_cast<int>(freeThreads(pool_));
  int pieces = threads < 2 ? 1 : kBandsPerThread * threads;
  int size = bandRows_ > 0 ? bandRows_ : std::max(1, (rows + pieces - 1) / pieces);
  std::size_t count = static_cast<std::size_t>((rows + size - 1) / size);
  const bool firstWindow = nextRow_ == 0;
  const bool finished = nextRow_ + rows == total;
  try {
    prepare(count, size, rows);
  } catch (const std::bad_alloc&) {
    error_ = makeError(ErrorKind::kLimit, "jpeg: out of memory");
    return true;
  }

  // Bands go out in order as soon as they and all before them are coded, so the first bytes
  // leave while later bands are still being coded. One thread at a time joins, stuffs and
  // passes on the coded bands at the front; a band finished while it does so is left to it.
  struct Front {
    std::mutex mutex;
    std::vector<char> coded;
    std::size_t next = 0;
    bool emitting = false;
    bool stop = false;
    bool outOfMemory = false;
    std::exception_ptr sinkFailure;
  } front;
  front.coded.assign(count, 0);
  enum class Emitted { kOk, kFailed, kOutOfMemory, kSinkFailed };
  // Only the emitting thread runs this; its failures are recorded under the lock.
  auto emit = [&](std::size_t i, std::exception_ptr& sinkFailure) {
    Band& band = *bands_[i];
    if (!band.failure.empty()) return Emitted::kFailed;
    try {
      join(band);
    } catch (const std::bad_alloc&) {
      return Emitted::kOutOfMemory;
    }
    stuff(band, finished && i + 1 == count);
    try {
      if (firstWindow && i == 0) {
        if (source_.gray) chromaDqt_.assign(band.chromaDqt.begin(), band.chromaDqt.end());
        out(band.output.data(), band.headerSize);
      }
      if (band.outSize) out(band.out.data(), band.outSize);
    } catch (...) {
      sinkFailure = std::current_exception();
      return Emitted::kSinkFailed;
    }
    return Emitted::kOk;
  };
  std::size_t failedBand = count;
  pool_.parallelFor(count, [&](std::size_t i) {
    bool coded = true;
    try {
      codeBand(*bands_[i]);
    } catch (...) {
      coded = false;
    }
    std::unique_lock lock(front.mutex);
    if (!coded) {
      front.outOfMemory = true;
      front.stop = true;
    }
    front.coded[i] = 1;
    if (front.emitting) return;
    front.emitting = true;
    while (!front.stop && front.next < count && front.coded[front.next]) {
      std::size_t at = front.next++;
      lock.unlock();
      std::exception_ptr sinkFailure;
      Emitted emitted = emit(at, sinkFailure);
      lock.lock();
      if (emitted == Emitted::kOk) continue;
      front.stop = true;
      if (emitted == Emitted::kFailed) failedBand = at;
      if (emitted == Emitted::kOutOfMemory) front.outOfMemory = true;
      if (emitted == Emitted::kSinkFailed) front.sinkFailure = sinkFailure;
    }
    front.emitting = false;
  });
  if (front.sinkFailure) std::rethrow_exception(front.sinkFailure);
  if (failedBand < count)
    error_ = makeError(ErrorKind::kUnsupported, "jpeg: " + bands_[failedBand]->failure);
  else if (front.outOfMemory)
    error_ = makeError(ErrorKind::kLimit, "jpeg: out of memory");
  if (front.stop) return true;
  nextRow_ += rows;
  if (finished) out(kEoi, sizeof kEoi);
  return finished;
}

}  // namespace img::jpeg
