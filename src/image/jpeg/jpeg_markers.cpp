// Marker walk over a whole JPEG file, so the decoder can refuse what it does not support
// (and find truncation) before the library allocates or decodes anything.
#include "image/jpeg/jpeg_markers.hpp"

#include <cstring>
#include <string>

#include "image/simd.hpp"

#if IMG_SSE2
#include <emmintrin.h>
#endif

namespace img::jpeg {

namespace {

constexpr char kEof[] = "unexpected EOF";
constexpr char kInvalid[] = "invalid JPEG format: ";

constexpr std::uint8_t kSoi = 0xD8, kEoi = 0xD9, kSos = 0xDA, kDhp = 0xDE;
constexpr std::uint8_t kApp0 = 0xE0, kApp14 = 0xEE, kTem = 0x01;
constexpr std::uint8_t kDqt = 0xDB, kDht = 0xC4, kDri = 0xDD;

Error invalid(const char* what) {
  return makeError(ErrorKind::kInvalidInput, std::string(kInvalid) + what);
}

bool isSof(std::uint8_t m) {
  // 0xC4 (DHT), 0xC8 (JPG) and 0xCC (DAC) share the range but are not frame markers.
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

bool isRst(std::uint8_t m) { return m >= 0xD0 && m <= 0xD7; }

bool startsWith(std::span<const std::uint8_t> seg, const char* id, std::size_t n) {
  return seg.size() >= n && std::memcmp(seg.data(), id, n) == 0;
}

MaybeError readFrame(std::uint8_t marker, std::span<const std::uint8_t> seg, MarkerLayout& out) {
  if (seg.size() < 6) return invalid("frame header too short");
  std::size_t n = seg[5];
  if (n == 0) return invalid("frame without components");
  if (seg.size() != 6 + 3 * n) return invalid("frame header length does not match its components");
  out.sofMarker = marker;
  out.precision = seg[0];
  out.height = seg[1] << 8 | seg[2];
  out.width = seg[3] << 8 | seg[4];
  out.components.clear();
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint8_t* c = &seg[6 + 3 * k];
    FrameComponent fc{c[0], static_cast<std::uint8_t>(c[1] >> 4),
                      static_cast<std::uint8_t>(c[1] & 15)};
    if (fc.h < 1 || fc.h > 4 || fc.v < 1 || fc.v > 4) return invalid("bad sampling factors");
    out.components.push_back(fc);
  }
  return std::nullopt;
}

// After the 0xFF at ff: past its fill bytes, whether the marker ends the data (its offset) or
// stays in the scan (npos, with pos where the walk goes on).
constexpr std::size_t kInScan = static_cast<std::size_t>(-1);
std::size_t markerAt(std::span<const std::uint8_t> data, std::size_t ff, std::size_t& pos) {
  const std::size_t size = data.size();
  std::size_t next = ff + 1;
  while (next < size && data[next] == 0xFF) ++next;  // fill bytes
  if (next >= size) return size;
  std::uint8_t b = data[next];
  if (b != 0x00 && !isRst(b)) return ff;  // stuffed zeros and restarts stay in the scan
  pos = next + 1;
  return kInScan;
}

}  // namespace

MaybeError scanMarkers(std::span<const std::uint8_t> data, MarkerLayout& layout, Walk walk) {
  layout = MarkerLayout{};
  const std::size_t size = data.size();
  // A lone 0xFF may be the start of SOI, so it counts as data that end early.
  if (size == 0 || (size == 1 && data[0] == 0xFF)) return makeError(ErrorKind::kEndOfData, kEof);
  if (size < 2 || data[0] != 0xFF || data[1] != kSoi) return invalid("missing SOI marker");

  bool sawSof = false;
  std::size_t pos = 2;
  for (;;) {
    if (pos >= size) return makeError(ErrorKind::kEndOfData, kEof);
    if (data[pos] != 0xFF) return invalid("extraneous bytes before marker");
    while (pos < size && data[pos] == 0xFF) ++pos;
    if (pos >= size) return makeError(ErrorKind::kEndOfData, kEof);
    std::uint8_t marker = data[pos++];

    if (marker == kEoi) {
      layout.end = pos;
      break;
    }
    if (marker == kSoi) return invalid("unexpected SOI marker");
    if (marker == 0x00) return invalid("stuffed byte outside a scan");
    if (isRst(marker) || marker == kTem) continue;  // no parameters

    if (size - pos < 2) return makeError(ErrorKind::kEndOfData, kEof);
    std::size_t length = data[pos] << 8 | data[pos + 1];
    if (length < 2) return invalid("bad marker segment length");
    if (size - pos < length) return makeError(ErrorKind::kEndOfData, kEof);
    std::span<const std::uint8_t> seg = data.subspan(pos + 2, length - 2);
    SegmentRef ref{pos - 2, length + 2};
    pos += length;

    if (isSof(marker)) {
      if (sawSof) return invalid("two SOF markers");
      if (MaybeError e = readFrame(marker, seg, layout)) return e;
      sawSof = true;
      layout.frame = ref;
      if (walk == Walk::kToFrame) return std::nullopt;
    } else if (marker == kSos) {
      if (!sawSof) return invalid("SOS before SOF");
      if (++layout.scanCount == 1) {
        layout.firstScan = ref;
        layout.scanDataBegin = pos;
      }
      pos = entropyDataEnd(data, pos);
      if (layout.scanCount == 1) layout.scanDataEnd = pos;
    } else if (layout.scanCount == 0 && (marker == kDqt || marker == kDht || marker == kDri)) {
      layout.tables.push_back(ref);
      if (marker == kDri && seg.size() == 2) layout.restartInterval = seg[0] << 8 | seg[1];
    } else if (marker == kDhp) {
      layout.sawDhp = true;
    } else if (marker == kApp0) {
      // A JFIF marker is its identifier and the fixed fields after it (version, units,
      // densities, thumbnail size), as the library reads it; a shorter segment is not one.
      if (seg.size() >= 14 && startsWith(seg, "JFIF\0", 5)) layout.sawJfif = true;
    } else if (marker == kApp14) {
      if (seg.size() >= 12 && startsWith(seg, "Adobe", 5)) {
        layout.sawAdobe = true;
        layout.adobeTransform = seg[11];
      }
    }
  }
  if (!sawSof) return invalid("missing SOF marker");
  if (layout.scanCount == 0) return invalid("missing SOS marker");
  return std::nullopt;
}

std::size_t entropyDataEndPlain(std::span<const std::uint8_t> data, std::size_t pos) {
  const std::size_t size = data.size();
  while (pos < size) {
    const void* hit = std::memchr(data.data() + pos, 0xFF, size - pos);
    if (hit == nullptr) return size;
    std::size_t ff = static_cast<const std::uint8_t*>(hit) - data.data();
    if (std::size_t end = markerAt(data, ff, pos); end != kInScan) return end;
  }
  return size;
}

// A stuffed 0xFF 0x00 every few hundred bytes would stop memchr each time; the vector test
// stops only at a 0xFF that something other than a zero follows (a restart, fill, a marker).
// Every 0xFF 0x00 it passes over the plain walk would step over too.
std::size_t entropyDataEnd(std::span<const std::uint8_t> data, std::size_t pos) {
#if IMG_SSE2
  const std::uint8_t* d = data.data();
  const __m128i ones = _mm_set1_epi8(-1), zero = _mm_setzero_si128();
  while (pos + 17 <= data.size()) {
    __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + pos));
    __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + pos + 1));
    int stops = _mm_movemask_epi8(
        _mm_andnot_si128(_mm_cmpeq_epi8(after, zero), _mm_cmpeq_epi8(here, ones)));
    if (stops == 0) {
      pos += 16;
      continue;
    }
    std::size_t ff = pos + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(stops)));
    if (std::size_t end = markerAt(data, ff, pos); end != kInScan) return end;
  }
#endif
  return entropyDataEndPlain(data, pos);
}

}  // namespace img::jpeg
