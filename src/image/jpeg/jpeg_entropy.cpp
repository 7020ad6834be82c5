// Huffman tables, the unstuffed bit string and the MCU walker of a baseline scan. Decoding
// follows libjpeg's rules exactly (canonical codes, a run that ends past coefficient 63 is
// kept, a zero-magnitude symbol other than ZRL ends the block), so a walk agrees with it.
#include "image/jpeg/jpeg_entropy.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "image/limits.hpp"
#include "image/spread.hpp"

namespace img::jpeg {

namespace {

// The longest block: 64 symbols of a 16-bit code and 16 magnitude bits, 256 bytes.
constexpr std::size_t kTailBytes = 512;

std::int32_t extend(std::uint32_t v, int s) {
  return v < (1u << (s - 1)) ? static_cast<std::int32_t>(v) - (1 << s) + 1
                             : static_cast<std::int32_t>(v);
}

}  // namespace

std::optional<HuffmanTable> HuffmanTable::make(const HuffmanCodes& def) {
  std::vector<int> sizes;
  for (int l = 1; l <= 16; ++l) {
    if (sizes.size() + def.counts[l] > 256) return std::nullopt;
    sizes.insert(sizes.end(), def.counts[l], l);
  }
  if (def.symbols.size() < sizes.size()) return std::nullopt;
  std::vector<std::uint32_t> codes(sizes.size());
  std::uint32_t code = 0;
  std::size_t p = 0;
  for (int si = 1; si <= 16; ++si) {
    while (p < sizes.size() && sizes[p] == si) codes[p++] = code++;
    if (code >= (1u << si)) return std::nullopt;  // no all-ones code: libjpeg refuses it too
    code <<= 1;
  }

  HuffmanTable t;
  t.symbols_.assign(def.symbols.begin(), def.symbols.begin() + sizes.size());
  p = 0;
  for (int l = 1; l <= 16; ++l) {
    if (def.counts[l] != 0) {
      t.valOffset_[l] = static_cast<std::int32_t>(p) - static_cast<std::int32_t>(codes[p]);
      p += def.counts[l];
      t.maxCode_[l] = static_cast<std::int32_t>(codes[p - 1]);
    } else {
      t.maxCode_[l] = -1;
    }
  }
  t.maxCode_[17] = 0x7FFFFFFF;

  t.fast_.assign(std::size_t{1} << kFastBits, FastEntry{});
  t.ac_.assign(std::size_t{1} << kFastBits, AcStep{});
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    int symbol = t.symbols_[i];
    if (t.codes_[symbol].length == 0) t.codes_[symbol] = {codes[i], sizes[i]};
    if (sizes[i] > kFastBits) continue;
    int spare = kFastBits - sizes[i];
    std::uint32_t first = codes[i] << spare;
    for (std::uint32_t j = 0; j < (1u << spare); ++j) {
      t.fast_[first + j] = {static_cast<std::uint8_t>(sizes[i]), static_cast<std::uint8_t>(symbol)};
      int r = symbol >> 4, s = symbol & 15;
      AcStep step;
      if (s != 0) {
        if (sizes[i] + s <= kFastBits)
          step = {static_cast<std::uint8_t>(sizes[i] + s), static_cast<std::uint8_t>(r + 1)};
      } else {
        step = {static_cast<std::uint8_t>(sizes[i]), static_cast<std::uint8_t>(r == 15 ? 16 : 0)};
      }
      t.ac_[first + j] = step;
    }
  }
  return t;
}

HuffmanTable::Match HuffmanTable::slowMatch(std::uint64_t bits) const {
  for (int l = kFastBits + 1; l <= 16; ++l) {
    auto code = static_cast<std::int32_t>(bits >> (64 - l));
    if (code <= maxCode_[l]) {
      std::int32_t index = code + valOffset_[l];
      if (index < 0 || index >= static_cast<std::int32_t>(symbols_.size())) return {};
      return {l, symbols_[index]};
    }
  }
  return {};
}

namespace {

// Below this many bytes a thread of its own does not pay.
constexpr std::size_t kUnstuffChunk = 1 << 18;

// Calls f(i) for each 0xFF at i in [begin, end).
template <class F>
void forEachFF(const std::uint8_t* p, std::size_t begin, std::size_t end, F f) {
  while (begin < end) {
    const void* hit = std::memchr(p + begin, 0xFF, end - begin);
    if (hit == nullptr) return;
    std::size_t at = static_cast<const std::uint8_t*>(hit) - p;
    f(at);
    begin = at + 1;
  }
}

// Copies in[0, n) to out without the zero after each 0xFF; the bytes written, or none when an
// 0xFF is followed by anything else.
std::optional<std::size_t> unstuffInto(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  std::size_t i = 0, o = 0;
  while (i < n) {
    const void* hit = std::memchr(in + i, 0xFF, n - i);
    std::size_t upto = hit ? static_cast<const std::uint8_t*>(hit) - in + 1 : n;
    std::memcpy(out + o, in + i, upto - i);
    o += upto - i;
    if (!hit) break;
    if (upto >= n || in[upto] != 0x00) return std::nullopt;
    i = upto + 1;
  }
  return o;
}

}  // namespace

std::optional<BitString> BitString::unstuff(std::span<const std::span<const std::uint8_t>> pieces,
                                            std::vector<std::uint64_t>& starts) {
  std::size_t total = 0;
  for (auto piece : pieces) total += piece.size();
  BitString b;
  b.bytes_.reset(new std::uint8_t[total + kTailBytes]);
  std::size_t o = 0;
  starts.clear();
  for (auto piece : pieces) {
    starts.push_back(static_cast<std::uint64_t>(o) * 8);
    std::optional<std::size_t> n = unstuffInto(piece.data(), piece.size(), b.bytes_.get() + o);
    if (!n) return std::nullopt;
    o += *n;
  }
  std::memset(b.bytes_.get() + o, 0, total + kTailBytes - o);
  b.bits_ = static_cast<std::uint64_t>(o) * 8;
  return b;
}

// In chunks of the input: a first pass counts the stuffed zeros each chunk drops (the zero
// after an 0xFF belongs to the chunk it lies in), a second copies each chunk to its place.
std::optional<BitString> BitString::unstuff(std::span<const std::uint8_t> ecs, ComputePool* pool) {
  const std::uint8_t* in = ecs.data();
  const std::size_t n = ecs.size();
  if (n > 0 && in[n - 1] == 0xFF) return std::nullopt;
  std::size_t chunks = pool ? std::clamp<std::size_t>(n / kUnstuffChunk, 1, freeThreads(*pool)) : 1;
  auto begin = [&](std::size_t c) { return n * c / chunks; };
  std::vector<std::size_t> dropped(chunks + 1, 0);
  std::vector<char> valid(chunks, 1);
  auto count = [&](std::size_t c) {
    std::size_t from = begin(c) == 0 ? 0 : begin(c) - 1,
                to = begin(c + 1) == 0 ? 0 : begin(c + 1) - 1;
    forEachFF(in, from, to, [&](std::size_t f) {
      if (in[f + 1] != 0x00) valid[c] = 0;
      ++dropped[c + 1];
    });
  };
  BitString b;
  b.bytes_.reset(new std::uint8_t[n + kTailBytes]);
  std::uint8_t* out = b.bytes_.get();
  auto copy = [&](std::size_t c) {
    std::size_t from = begin(c), to = begin(c + 1);
    std::size_t o = from - dropped[c];
    std::size_t i = from;
    if (i > 0 && i < to && in[i - 1] == 0xFF) ++i;  // the previous chunk's stuffed zero
    while (i < to) {
      const void* hit = std::memchr(in + i, 0xFF, to - i);
      std::size_t upto = hit ? static_cast<const std::uint8_t*>(hit) - in + 1 : to;
      std::memcpy(out + o, in + i, upto - i);
      o += upto - i;
      i = upto + (hit ? 1 : 0);  // skips the zero, which may lie in the next chunk
    }
  };
  if (pool && chunks > 1) {
    pool->parallelFor(chunks, count);
  } else {
    for (std::size_t c = 0; c < chunks; ++c) count(c);
  }
  if (std::find(valid.begin(), valid.end(), 0) != valid.end()) return std::nullopt;
  for (std::size_t c = 0; c < chunks; ++c) dropped[c + 1] += dropped[c];
  if (pool && chunks > 1) {
    pool->parallelFor(chunks, copy);
  } else {
    for (std::size_t c = 0; c < chunks; ++c) copy(c);
  }
  std::size_t size = n - dropped[chunks];
  std::memset(out + size, 0, n + kTailBytes - size);
  b.bits_ = static_cast<std::uint64_t>(size) * 8;
  return b;
}

namespace {

// A left-aligned bit buffer refilled without branches: after refill() it holds at least 56
// bits, more than the 31 of the longest symbol with its magnitude.
class BitReader {
 public:
  BitReader(const BitString& bits, std::uint64_t pos) : base_(bits.data()) { seek(pos); }

  void seek(std::uint64_t pos) {
    p_ = base_ + (pos >> 3);
    buf_ = 0;
    count_ = 0;
    refill();
    consume(static_cast<int>(pos & 7));
  }
  void refill() {
    std::uint64_t w;
    std::memcpy(&w, p_, 8);
    buf_ |= __builtin_bswap64(w) >> count_;
    p_ += (63 - count_) >> 3;
    count_ |= 56;
  }
  std::uint64_t bits() const { return buf_; }
  void consume(int n) {
    buf_ <<= n;
    count_ -= n;
  }
  std::uint64_t position() const { return static_cast<std::uint64_t>(p_ - base_) * 8 - count_; }

 private:
  const std::uint8_t* base_;
  const std::uint8_t* p_ = nullptr;
  std::uint64_t buf_ = 0;
  int count_ = 0;
};

}  // namespace

void walkMcus(const BitString& bits, const ScanShape& shape, std::uint64_t from,
              std::uint64_t until, bool speculative, WalkRecord& out,
              std::span<const std::uint32_t> meet) {
  const std::uint64_t size = bits.size();
  BitReader in(bits, from);
  DcSums dc{};
  std::size_t next = 0;
  for (;;) {
    const std::uint64_t pos = in.position();
    if (pos > size) return;
    while (next < meet.size() && meet[next] < pos) ++next;
    bool met = next < meet.size() && meet[next] == pos;
    if (met || pos >= until) {
      out.reachedEnd = !met;
      out.met = met;
      out.metIndex = next;
      out.endPos = pos;
      out.endDc = dc;
      return;
    }
    out.starts.push_back(static_cast<std::uint32_t>(pos));
    out.dc.push_back(dc);
    std::uint64_t bad = 0;
    bool failed = false;
    for (int b = 0; b < shape.blocksInMcu; ++b) {
      const int c = shape.blockComponent[b];
      const HuffmanTable& dct = *shape.dc[c];
      const HuffmanTable& act = *shape.ac[c];
      in.refill();
      HuffmanTable::Match m = dct.match(in.bits());
      if (m.length == 0) {
        bad = in.position();
        failed = true;
        break;
      }
      in.consume(m.length);
      if (int s = m.symbol; s != 0) {
        dc[c] += extend(static_cast<std::uint32_t>(in.bits() >> (64 - s)), s);
        out.maxAbsDc = std::max(out.maxAbsDc, dc[c] < 0 ? -dc[c] : dc[c]);
        in.consume(s);
      }
      for (int k = 1; k < 64;) {
        in.refill();
        // 56 bits hold a symbol of the lookup (at most 11 bits) and any symbol after it, so
        // the second needs no refill, which keeps the refill's load off the path.
        HuffmanTable::AcStep st = act.acStep(in.bits());
        if (st.advance != 0) {
          in.consume(st.advance);
          if (st.step == 0) break;
          k += st.step;
          if (k >= 64) break;
          st = act.acStep(in.bits());
          if (st.advance != 0) {
            in.consume(st.advance);
            if (st.step == 0) break;
            k += st.step;
            continue;
          }
        }
        m = act.match(in.bits());
        if (m.length == 0) {
          bad = in.position();
          failed = true;
          break;
        }
        in.consume(m.length);
        int r = m.symbol >> 4, s = m.symbol & 15;
        if (s != 0) {
          k += r + 1;
          in.consume(s);
        } else if (r == 15) {
          k += 16;
        } else {
          break;
        }
      }
      if (failed) break;
      if (in.position() > size) return;  // ran off the data inside the MCU
    }
    if (!failed) continue;
    out.errors.push_back(static_cast<std::uint32_t>(bad));
    if (!speculative) return;
    if (out.errors.size() > kMaxEntropyErrors) {
      out.gaveUp = true;
      return;
    }
    in.seek(bad + 1);
  }
}

BlockBits readBlock(const BitString& bits, std::uint64_t pos, const HuffmanTable& dc,
                    const HuffmanTable& ac) {
  BlockBits b;
  HuffmanTable::Match m = dc.match(bits.peek(pos));
  if (m.length == 0) return b;
  b.dcLength = m.length;
  b.dcCategory = m.symbol;
  pos += m.length;
  if (m.symbol != 0) {
    b.dcDiff = extend(static_cast<std::uint32_t>(bits.peek(pos) >> (64 - m.symbol)), m.symbol);
    pos += m.symbol;
  }
  b.acBegin = pos;
  for (int k = 1; k < 64; ++k) {
    m = ac.match(bits.peek(pos));
    if (m.length == 0) return b;
    pos += m.length;
    int r = m.symbol >> 4, s = m.symbol & 15;
    if (s != 0) {
      k += r;
      pos += s;
    } else if (r != 15) {
      break;
    } else {
      k += 15;
    }
  }
  b.end = pos;
  b.ok = pos <= bits.size();
  return b;
}

}  // namespace img::jpeg
