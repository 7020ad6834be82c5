// Band files from one baseline scan: cut at restart markers, or found by a parallel walk that
// relies on Huffman codes resynchronising, then checked against the true decode's chain.
#include "image/jpeg/jpeg_bands.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <numeric>

#include "image/spread.hpp"

namespace img::jpeg {

namespace {

// Segments under this many bits cost more to start than they save.
constexpr std::uint64_t kMinSegmentBits = 1 << 15;  // more than the longest MCU
// Several segments a worker even out the walks' speeds.
constexpr std::uint64_t kSegmentsPerWorker = 2;
// libjpeg keeps DC predictions in an int; beyond this the serial decoder may refuse the data.
constexpr std::int64_t kMaxDc = 0x7FFFFFFF;
// Room beyond a band's data for its re-coded DCs, the padding and EOI.
constexpr std::size_t kBandSlack = 64;

// Writes bits MSB first with a 0x00 after every 0xFF, as entropy-coded data are stored,
// four bytes at a time where none of them is 0xFF. end() gives the vector its final size.
class StuffingWriter {
 public:
  explicit StuffingWriter(std::vector<std::uint8_t>& out) : out_(out), size_(out.size()) {
    out_.resize(std::max(out_.capacity(), size_ + kRoom));
  }

  void put(std::uint32_t value, int n) {
    if (n == 0) return;
    acc_ = acc_ << n | (value & static_cast<std::uint32_t>((std::uint64_t{1} << n) - 1));
    count_ += n;
    room();
    while (count_ >= 8) {
      count_ -= 8;
      byte(static_cast<std::uint8_t>(acc_ >> count_));
    }
  }

  void copy(const BitString& bits, std::uint64_t from, std::uint64_t to) {
    for (; to - from >= 32; from += 32) {
      // 32 bits in, the top 32 of the pending ones out: count_ stays as it was.
      acc_ = acc_ << 32 | (bits.peek(from) >> 32);
      auto word = static_cast<std::uint32_t>(acc_ >> count_);
      room();
      std::uint32_t inverted = ~word;  // a 0xFF byte is a zero byte here
      if (((inverted - 0x01010101u) & ~inverted & 0x80808080u) == 0) {
        std::uint32_t be = __builtin_bswap32(word);
        std::memcpy(out_.data() + size_, &be, 4);
        size_ += 4;
      } else {
        for (int shift = 24; shift >= 0; shift -= 8) byte(static_cast<std::uint8_t>(word >> shift));
      }
    }
    if (to > from) {
      int n = static_cast<int>(to - from);
      put(static_cast<std::uint32_t>(bits.peek(from) >> (64 - n)), n);
    }
  }

  // Pads the last byte with 1-bits, as encoders do, and trims the vector to what was written.
  void end() {
    if (count_ != 0) put((1u << (8 - count_)) - 1, 8 - count_);
    out_.resize(size_);
  }

 private:
  static constexpr std::size_t kRoom = 16;  // more than four stuffed bytes

  void room() {
    if (out_.size() - size_ < kRoom) out_.resize(out_.size() * 2 + kRoom);
  }
  void byte(std::uint8_t b) {
    out_[size_++] = b;
    if (b == 0xFF) out_[size_++] = 0x00;
  }

  std::vector<std::uint8_t>& out_;
  std::size_t size_;
  std::uint64_t acc_ = 0;
  int count_ = 0;
};

// SOI, the frame header, the tables and the scan header: every band file starts with these,
// the frame's height set to the band's.
struct HeaderTemplate {
  std::vector<std::uint8_t> bytes;
  std::size_t heightAt = 0;

  HeaderTemplate(std::span<const std::uint8_t> data, const MarkerLayout& layout) {
    bytes = {0xFF, 0xD8};
    auto append = [&](SegmentRef s) {
      bytes.insert(bytes.end(), data.begin() + s.offset, data.begin() + s.offset + s.size);
    };
    heightAt = bytes.size() + 5;  // FF Cn, length, precision, then the height
    append(layout.frame);
    for (SegmentRef t : layout.tables) append(t);
    append(layout.firstScan);
  }

  void start(std::vector<std::uint8_t>& file, int height, std::size_t dataBytes) const {
    file.reserve(bytes.size() + dataBytes + kBandSlack);
    file.assign(bytes.begin(), bytes.end());
    file[heightAt] = static_cast<std::uint8_t>(height >> 8);
    file[heightAt + 1] = static_cast<std::uint8_t>(height);
  }
};

void endFile(std::vector<std::uint8_t>& file) {
  file.push_back(0xFF);
  file.push_back(0xD9);
}

int bandHeight(const ScanGeometry& g, int firstUnit, int units) {
  return firstUnit + units == g.units ? g.height - firstUnit * g.unitRows : units * g.unitRows;
}

// ---------------------------------------------------------------------------------------------
// Scans with restart markers: every interval starts byte-aligned with the predictions reset.

// The restart intervals of one scan: byte ranges in the file between its restart markers.
struct Intervals {
  std::uint64_t mcus = 0;  // per interval; the last may hold fewer
  std::uint64_t totalMcus = 0;
  std::size_t dataBegin = 0, dataEnd = 0;
  std::vector<std::size_t> rst;  // offset of each restart marker

  std::uint64_t count() const { return rst.size() + 1; }
  std::size_t begin(std::uint64_t k) const { return k == 0 ? dataBegin : rst[k - 1] + 2; }
  std::size_t end(std::uint64_t k) const { return k + 1 == count() ? dataEnd : rst[k]; }
  std::uint64_t mcusIn(std::uint64_t k) const {
    return k + 1 == count() ? totalMcus - k * mcus : mcus;
  }
};

// True when each interval in [i0, i1) holds exactly its MCUs, without a bad code and without a
// whole byte after them. The serial decoder warns about such bytes at a restart, and whether
// a band decode would depends on where the band ends: they are checked here instead.
bool intervalsClean(std::span<const std::uint8_t> data, const Intervals& iv, std::uint64_t i0,
                    std::uint64_t i1, const ScanShape& shape) {
  std::vector<std::span<const std::uint8_t>> pieces;
  for (std::uint64_t k = i0; k < i1; ++k)
    pieces.push_back(data.subspan(iv.begin(k), iv.end(k) - iv.begin(k)));
  std::vector<std::uint64_t> starts;
  std::optional<BitString> bits = BitString::unstuff(pieces, starts);
  if (!bits) return false;
  starts.push_back(bits->size());
  WalkRecord w;
  for (std::uint64_t k = i0; k < i1; ++k) {
    const std::uint64_t from = starts[k - i0], to = starts[k - i0 + 1], mcus = iv.mcusIn(k);
    w.starts.clear();
    w.dc.clear();
    w.errors.clear();
    w.reachedEnd = false;
    walkMcus(*bits, shape, from, to, false, w);
    std::uint64_t end = 0;
    if (mcus < w.starts.size()) {
      end = w.starts[mcus];
    } else if (mcus == w.starts.size() && w.reachedEnd) {
      end = w.endPos;
    } else {
      return false;
    }
    if (end > to || to - end >= 8) return false;
  }
  return true;
}

std::optional<BandSplit> splitAtRestarts(std::span<const std::uint8_t> data,
                                         const MarkerLayout& layout, const ScanGeometry& g,
                                         int bands) {
  auto iv = std::make_shared<Intervals>();
  iv->mcus = static_cast<std::uint64_t>(layout.restartInterval);
  iv->totalMcus = g.totalMcus;
  iv->dataBegin = layout.scanDataBegin;
  iv->dataEnd = layout.scanDataEnd;
  // The restart markers must come in order, one between each two intervals.
  const std::uint8_t* p = data.data();
  for (std::size_t i = layout.scanDataBegin; i < layout.scanDataEnd;) {
    const void* hit = std::memchr(p + i, 0xFF, layout.scanDataEnd - i);
    if (hit == nullptr) break;
    std::size_t ff = static_cast<const std::uint8_t*>(hit) - p;
    if (ff + 1 >= layout.scanDataEnd) return std::nullopt;
    std::uint8_t next = p[ff + 1];
    if (next != 0x00) {
      if (next != 0xD0 + (iv->rst.size() & 7)) return std::nullopt;
      iv->rst.push_back(ff);
    }
    i = ff + 2;
  }
  const std::uint64_t r = iv->mcus;
  if (iv->count() != (g.totalMcus + r - 1) / r) return std::nullopt;

  // Bands start at iMCU rows whose first MCU starts an interval.
  const std::uint64_t granule = r / std::gcd(r, g.mcusPerUnit);
  const std::uint64_t granules = (static_cast<std::uint64_t>(g.units) + granule - 1) / granule;
  if (granules < 2) return std::nullopt;
  const int count = static_cast<int>(std::min<std::uint64_t>(bands, granules));
  BandSplit split;
  split.cuts.resize(count + 1);
  for (int b = 0; b < count; ++b) split.cuts[b] = static_cast<int>(b * granules / count * granule);
  split.cuts[count] = g.units;
  auto header = std::make_shared<HeaderTemplate>(data, layout);
  split.write = [data, g, iv, header, cuts = split.cuts](std::size_t b,
                                                         std::vector<std::uint8_t>& file) {
    const std::uint64_t r = iv->mcus;
    std::uint64_t i0 = cuts[b] * g.mcusPerUnit / r;
    std::uint64_t i1 = cuts[b + 1] == g.units ? iv->count() : cuts[b + 1] * g.mcusPerUnit / r;
    if (!intervalsClean(data, *iv, i0, i1, g.shape)) return false;
    std::size_t begin = iv->begin(i0), end = iv->end(i1 - 1);
    header->start(file, bandHeight(g, cuts[b], cuts[b + 1] - cuts[b]), end - begin);
    std::size_t at = file.size();
    file.insert(file.end(), data.begin() + begin, data.begin() + end);
    // Each band numbers its restart markers from RST0.
    for (std::uint64_t j = i0; j + 1 < i1; ++j)
      file[at + iv->rst[j] + 1 - begin] = static_cast<std::uint8_t>(0xD0 + ((j - i0) & 7));
    endFile(file);
    return true;
  };
  return split;
}

// ---------------------------------------------------------------------------------------------
// Scans without restart markers.

// Where the true decode's MCUs start: the first and second MCU of every iMCU row with the DC
// predictions at its first, and where MCU totalMcus would start (the end of the data).
struct RowStarts {
  std::vector<std::uint64_t> first, second;
  std::vector<DcSums> dc;
  std::uint64_t endPos = 0;
};

// Takes the true decode's MCU starts in order and keeps those of RowStarts.
class RowCollector {
 public:
  explicit RowCollector(const ScanGeometry& g) : g_(g) {
    rows_.first.assign(g.units, 0);
    rows_.second.assign(g.units, 0);
    rows_.dc.assign(g.units, DcSums{});
  }

  void add(std::uint64_t pos, const DcSums& dc) {
    std::uint64_t m = count_++;
    if (m > g_.totalMcus) return;  // past the end: data the true decode never reaches
    if (m == g_.totalMcus) rows_.endPos = pos;
    std::uint64_t u = m / g_.mcusPerUnit;
    if (m % g_.mcusPerUnit == 0 && u < rows_.first.size()) {
      rows_.first[u] = pos;
      rows_.dc[u] = dc;
    }
    if (m >= 1 && (m - 1) % g_.mcusPerUnit == 0) rows_.second[(m - 1) / g_.mcusPerUnit] = pos;
  }

  // Adds a walk's starts from index `from` on, its DC sums shifted by base.
  void add(const WalkRecord& w, std::size_t from, const DcSums& base) {
    for (std::size_t k = from; k < w.starts.size(); ++k) add(w.starts[k], plus(w.dc[k], base));
  }

  bool complete() const { return count_ > g_.totalMcus; }
  const RowStarts& rows() const { return rows_; }

  static DcSums plus(const DcSums& a, const DcSums& b) {
    DcSums s;
    for (std::size_t c = 0; c < s.size(); ++c) s[c] = a[c] + b[c];
    return s;
  }

 private:
  const ScanGeometry& g_;
  RowStarts rows_;
  std::uint64_t count_ = 0;
};

DcSums minus(const DcSums& a, const DcSums& b) {
  DcSums s;
  for (std::size_t c = 0; c < s.size(); ++c) s[c] = a[c] - b[c];
  return s;
}

// True when DC predictions of base plus a walk's sums stay in the range of libjpeg's int.
bool dcInRange(const DcSums& base, const WalkRecord& w) {
  for (std::int64_t b : base) {
    if ((b < 0 ? -b : b) + 2 * w.maxAbsDc > kMaxDc) return false;
  }
  return true;
}

// Walks equal segments of the bit string at once, each from a guessed MCU start; then each
// walk's end (true if the walk is) goes on into the next segment until it meets an MCU start
// of that segment's walk, from which on the two agree. Following these links from the true
// start gives the true decode's MCU starts; a link that meets nothing walks the whole next
// segment, and the link after it is then walked again from the true position.
std::optional<RowStarts> findRowStarts(const BitString& bits, const ScanGeometry& g, int workers,
                                       ComputePool& pool) {
  const std::uint64_t size = bits.size();
  const std::size_t segments = static_cast<std::size_t>(std::clamp<std::uint64_t>(
      size / kMinSegmentBits, 1, static_cast<std::uint64_t>(workers) * kSegmentsPerWorker));
  std::vector<std::uint64_t> bound(segments + 1);
  for (std::size_t i = 0; i <= segments; ++i) bound[i] = size * i / segments;

  std::vector<WalkRecord> walks(segments), links(segments);
  auto link = [&](std::size_t i, std::uint64_t from, WalkRecord& out) {
    const WalkRecord& next = walks[i + 1];
    walkMcus(bits, g.shape, from, bound[i + 2], false, out,
             next.gaveUp ? std::span<const std::uint32_t>() : std::span(next.starts));
  };
  // Link i needs walks i and i + 1: whichever of them finishes second walks it.
  std::vector<std::atomic<int>> walked(segments);
  auto linkIfReady = [&](std::size_t i) {
    if (walked[i].fetch_add(1, std::memory_order_acq_rel) == 1 && walks[i].reachedEnd)
      link(i, walks[i].endPos, links[i]);
  };
  pool.parallelFor(segments, [&](std::size_t i) {
    walkMcus(bits, g.shape, bound[i], bound[i + 1], i > 0, walks[i]);
    if (i > 0) linkIfReady(i - 1);
    if (i + 1 < segments) linkIfReady(i);
  });

  RowCollector rows(g);
  // The record that holds segment i's true MCU starts from index `from` on, with the DC
  // predictions base + its sums.
  const WalkRecord* record = &walks[0];
  std::size_t from = 0;
  DcSums base{};
  bool linkValid = true;  // links[i] starts where the true decode leaves segment i
  for (std::size_t i = 0;; ++i) {
    if (!dcInRange(base, *record)) return std::nullopt;
    std::uint64_t trueFrom = from < record->starts.size() ? record->starts[from] : record->endPos;
    rows.add(*record, from, base);
    if (i + 1 == segments) {
      if (record->reachedEnd) rows.add(record->endPos, RowCollector::plus(record->endDc, base));
      if (!rows.complete()) return std::nullopt;
      for (std::uint32_t e : record->errors) {
        if (e >= trueFrom && e < rows.rows().endPos) return std::nullopt;
      }
      break;
    }
    if (!record->reachedEnd || record->gaveUp) return std::nullopt;
    for (std::uint32_t e : record->errors) {
      if (e >= trueFrom) return std::nullopt;
    }
    const DcSums endDc = RowCollector::plus(record->endDc, base);
    WalkRecord& l = links[i];
    if (!linkValid) {
      l = WalkRecord{};
      link(i, record->endPos, l);
    }
    if (!dcInRange(endDc, l)) return std::nullopt;
    rows.add(l, 0, endDc);
    if (l.met) {
      record = &walks[i + 1];
      from = l.metIndex;
      base = minus(RowCollector::plus(l.endDc, endDc), record->dc[from]);
      linkValid = true;
    } else if (l.reachedEnd || i + 2 == segments) {
      // The link is the true walk of all of segment i + 1 (or of the end of the data).
      record = &l;
      from = l.starts.size();
      base = endDc;
      linkValid = false;
    } else {
      return std::nullopt;  // a bad code, or the data ended, in the true decode
    }
  }
  // Whole bytes after the last MCU are data the serial decoder warns about.
  if (size - rows.rows().endPos >= 8) return std::nullopt;
  return rows.rows();
}

// The code of v's magnitude category in the table, length 0 when it has none.
HuffmanTable::Code dcCode(const HuffmanTable& table, std::int64_t v, int& category) {
  std::int64_t magnitude = v < 0 ? -v : v;
  category = 0;
  while (magnitude >> category) ++category;
  return category > 15 ? HuffmanTable::Code{} : table.code(category);
}

// The blocks of the MCU at `from` and, for the first block of each component, its absolute
// DC value (the prediction plus its difference). False when a block does not decode, the MCU
// does not end at secondMcu, or a DC table has no code for the category of that value.
struct FirstMcu {
  std::array<BlockBits, kMaxBlocksInMcu> blocks;
  std::array<bool, kMaxBlocksInMcu> first{};
  std::array<std::int64_t, kMaxBlocksInMcu> dc{};
};

bool readFirstMcu(const BitString& bits, const ScanGeometry& g, std::uint64_t from,
                  std::uint64_t secondMcu, const DcSums& predictions, FirstMcu& out) {
  std::array<bool, kMaxScanComponents> seen{};
  std::uint64_t pos = from;
  for (int b = 0; b < g.shape.blocksInMcu; ++b) {
    int c = g.shape.blockComponent[b];
    out.blocks[b] = readBlock(bits, pos, *g.shape.dc[c], *g.shape.ac[c]);
    if (!out.blocks[b].ok) return false;
    if (!seen[c]) {
      seen[c] = out.first[b] = true;
      out.dc[b] = predictions[c] + out.blocks[b].dcDiff;
      int category = 0;
      if (dcCode(*g.shape.dc[c], out.dc[b], category).length == 0) return false;
    }
    pos = out.blocks[b].end;
  }
  return pos == secondMcu;
}

// The band's data: its first MCU with each component's first DC difference made absolute
// (against a prediction of 0), then the rest of its bits as they are.
bool writeBand(const BitString& bits, const ScanGeometry& g, std::uint64_t from,
               std::uint64_t secondMcu, std::uint64_t to, const DcSums& predictions,
               std::vector<std::uint8_t>& file) {
  FirstMcu mcu;
  if (!readFirstMcu(bits, g, from, secondMcu, predictions, mcu)) return false;
  StuffingWriter w(file);
  std::uint64_t pos = from;
  for (int b = 0; b < g.shape.blocksInMcu; ++b) {
    const BlockBits& block = mcu.blocks[b];
    if (mcu.first[b]) {
      int category = 0;
      std::int64_t v = mcu.dc[b];
      HuffmanTable::Code code = dcCode(*g.shape.dc[g.shape.blockComponent[b]], v, category);
      w.put(code.bits, code.length);
      w.put(static_cast<std::uint32_t>(v < 0 ? v + (std::int64_t{1} << category) - 1 : v),
            category);
      w.copy(bits, block.acBegin, block.end);
    } else {
      w.copy(bits, pos, block.end);
    }
    pos = block.end;
  }
  w.copy(bits, pos, to);
  w.end();
  endFile(file);
  return true;
}

std::optional<BandSplit> splitBySync(std::span<const std::uint8_t> data, const MarkerLayout& layout,
                                     const ScanGeometry& g, int bands, unsigned threads,
                                     ComputePool& pool) {
  std::optional<BitString> bits = BitString::unstuff(
      data.subspan(layout.scanDataBegin, layout.scanDataEnd - layout.scanDataBegin), &pool);
  if (!bits || bits->size() >= (std::uint64_t{1} << 32) - 4096) return std::nullopt;
  std::optional<RowStarts> rows = findRowStarts(*bits, g, static_cast<int>(threads), pool);
  if (!rows) return std::nullopt;

  // Cuts near even shares of the rows, moved to a row whose first DC values the tables can code.
  auto recodable = [&](int u) {
    std::uint64_t m0 = u * g.mcusPerUnit;
    std::uint64_t second = m0 + 1 < g.totalMcus ? rows->second[u] : rows->endPos;
    FirstMcu mcu;
    return readFirstMcu(*bits, g, rows->first[u], second, rows->dc[u], mcu);
  };
  const int count = std::min(bands, g.units);
  if (count < 2) return std::nullopt;
  std::vector<int> cut(count + 1);
  cut[0] = 0;
  cut[count] = g.units;
  for (int b = 1; b < count; ++b) {
    int ideal = static_cast<int>(static_cast<std::int64_t>(b) * g.units / count);
    int found = -1;
    for (int d = 0; found < 0 && d <= g.units / count; ++d) {
      for (int u : {ideal + d, ideal - d}) {
        if (u <= cut[b - 1] || u >= g.units || !recodable(u)) continue;
        found = u;
        break;
      }
    }
    if (found < 0) return std::nullopt;
    cut[b] = found;
  }

  BandSplit split;
  split.cuts = std::move(cut);
  auto header = std::make_shared<HeaderTemplate>(data, layout);
  auto shared =
      std::make_shared<std::pair<BitString, RowStarts>>(std::move(*bits), std::move(*rows));
  split.write = [g, header, shared, cuts = split.cuts](std::size_t b,
                                                       std::vector<std::uint8_t>& file) {
    const auto& [bits, rows] = *shared;
    std::uint64_t m0 = cuts[b] * g.mcusPerUnit;
    std::uint64_t from = rows.first[cuts[b]];
    std::uint64_t second = m0 + 1 < g.totalMcus ? rows.second[cuts[b]] : rows.endPos;
    std::uint64_t to = cuts[b + 1] < g.units ? rows.first[cuts[b + 1]] : rows.endPos;
    std::size_t bytes = (to - from) / 8;
    header->start(file, bandHeight(g, cuts[b], cuts[b + 1] - cuts[b]), bytes + bytes / 64);
    return writeBand(bits, g, from, second, to, rows.dc[cuts[b]], file);
  };
  return split;
}

}  // namespace

std::optional<BandSplit> splitIntoBands(std::span<const std::uint8_t> data,
                                        const MarkerLayout& layout, const ScanGeometry& geometry,
                                        int bands, ComputePool& pool) {
  // The walk and the band files are work the serial decode does not do: they pay only where
  // threads would otherwise wait, so a busy pool gets the whole file on one thread.
  const unsigned threads = freeThreads(pool);
  if (threads < 2) return std::nullopt;
  bands =
      static_cast<int>(static_cast<long long>(bands) * threads / std::max(1u, pool.parallelism()));
  if (geometry.units < 2 || bands < 2) return std::nullopt;
  if (layout.restartInterval > 0) return splitAtRestarts(data, layout, geometry, bands);
  return splitBySync(data, layout, geometry, bands, threads, pool);
}

}  // namespace img::jpeg
