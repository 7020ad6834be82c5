// Header rewriting between libjpeg's destination manager and the byte sink.
#include "image/jpeg/jpeg_segment_merger.hpp"

#include <algorithm>
#include <utility>

namespace img {

namespace {

constexpr std::uint8_t kSoi = 0xD8;
constexpr std::uint8_t kSos = 0xDA;
constexpr std::uint8_t kDqt = 0xDB;
constexpr std::uint8_t kDht = 0xC4;
// A segment's length field counts itself, and holds at most 65535.
constexpr std::size_t kMaxPayload = 65535 - 2;

// C4 (DHT), C8 (reserved) and CC (arithmetic conditioning) lie inside the C0..CF range but carry
// no frame dimensions, so patching them would corrupt their payload.
bool isFrameHeader(std::uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != kDht && marker != 0xC8 && marker != 0xCC;
}

// Markers that stand alone, without a length field.
bool isStandalone(std::uint8_t marker) {
  return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9);
}

// The two length bytes count themselves: a payload of 130 bytes is written with length 132, bytes
// 00 84. The payload must not exceed kMaxPayload, or the length would lose its high bits.
void putSegment(std::vector<std::uint8_t>& out, std::uint8_t marker,
                const std::vector<std::uint8_t>& payload) {
  std::size_t length = payload.size() + 2;
  out.insert(out.end(), {0xFF, marker, static_cast<std::uint8_t>(length >> 8),
                         static_cast<std::uint8_t>(length & 0xFF)});
  out.insert(out.end(), payload.begin(), payload.end());
}

// The table ids a DQT payload defines, as a bit set.
unsigned dqtIds(const std::vector<std::uint8_t>& payload) {
  unsigned ids = 0;
  for (std::size_t i = 0; i < payload.size();) {
    std::uint8_t pqTq = payload[i];
    ids |= 1u << (pqTq & 0x0F);
    // A table is its precision/id byte plus 64 one-byte or 128 two-byte entries. Two 8-bit tables
    // with ids 0 and 1 start at offsets 0 and 65 and give the set 3.
    i += 1 + ((pqTq >> 4) ? 128 : 64);
  }
  return ids;
}

}  // namespace

JpegSegmentMerger::JpegSegmentMerger(ByteSink sink, Options options)
    : sink_(std::move(sink)), options_(std::move(options)) {}

void JpegSegmentMerger::write(const std::uint8_t* data, std::size_t size) {
  if (!inHeader_) {
    emit(data, size);
    return;
  }
  // The stream may be cut anywhere, so bytes gather here and headerEnd() parses again from the
  // start on each call. Once a verdict is reached inHeader_ stays false, so one object serves one
  // stream.
  header_.insert(header_.end(), data, data + size);
  std::size_t end = headerEnd();
  if (end == 0) return;
  inHeader_ = false;
  std::vector<std::uint8_t> out;
  if (end == kNotAHeader) {
    out = std::move(header_);
  } else {
    out = rewriteHeader(end);
    // The call that completed the header may also have brought entropy-coded data; those bytes
    // follow the rewritten header unchanged.
    out.insert(out.end(), header_.begin() + static_cast<std::ptrdiff_t>(end), header_.end());
  }
  header_ = {};
  emit(out.data(), out.size());
}

std::size_t JpegSegmentMerger::headerEnd() const {
  const std::vector<std::uint8_t>& h = header_;
  if (h.size() < 2) return 0;
  if (h[0] != 0xFF || h[1] != kSoi) return kNotAHeader;
  std::size_t at = 2;
  for (;;) {
    if (h.size() < at + 4) return 0;
    if (h[at] != 0xFF || isStandalone(h[at + 1])) return kNotAHeader;
    std::size_t length = (static_cast<std::size_t>(h[at + 2]) << 8) | h[at + 3];
    // A length below 2 would not even cover its own field. Refusing it here lets rewriteHeader()
    // compute length - 2 without wrapping and walk the segments without bounds checks of its own.
    if (length < 2) return kNotAHeader;
    std::size_t next = at + 2 + length;
    if (h.size() < next) return 0;
    if (h[at + 1] == kSos) return next;
    at = next;
  }
}

std::vector<std::uint8_t> JpegSegmentMerger::rewriteHeader(std::size_t end) const {
  const std::vector<std::uint8_t>& h = header_;
  std::vector<std::uint8_t> out = {0xFF, kSoi};
  std::uint8_t runMarker = 0;
  std::vector<std::uint8_t> run;
  bool extrasAdded = false;

  auto flushRun = [&] {
    if (runMarker == 0) return;
    // Extra tables go into the first DQT run only, and a header without a DQT gets none. An extra
    // is left out when that run already defines its id or when it would push the payload past
    // kMaxPayload.
    if (runMarker == kDqt && !extrasAdded) {
      extrasAdded = true;
      unsigned have = dqtIds(run);
      const std::vector<std::uint8_t>& extra = options_.extraDqt;
      for (std::size_t i = 0; i < extra.size();) {
        std::size_t size = 1 + ((extra[i] >> 4) ? 128 : 64);
        if (!(have & (1u << (extra[i] & 0x0F))) && run.size() + size <= kMaxPayload) {
          run.insert(run.end(), extra.begin() + static_cast<std::ptrdiff_t>(i),
                     extra.begin() + static_cast<std::ptrdiff_t>(std::min(i + size, extra.size())));
        }
        i += size;
      }
    }
    putSegment(out, runMarker, run);
    runMarker = 0;
    run.clear();
  };

  for (std::size_t at = 2; at < end;) {
    std::uint8_t marker = h[at + 1];
    std::size_t length = (static_cast<std::size_t>(h[at + 2]) << 8) | h[at + 3];
    auto begin = h.begin() + static_cast<std::ptrdiff_t>(at + 4);
    auto stop = h.begin() + static_cast<std::ptrdiff_t>(at + 2 + length);
    if (marker == kDqt || marker == kDht) {
      // A run ends when the table type changes or the next payload would overflow the length
      // field; a source segment is never split. On the first table runMarker is 0 and the flush
      // does nothing.
      if (marker != runMarker || run.size() + (length - 2) > kMaxPayload) flushRun();
      runMarker = marker;
      run.insert(run.end(), begin, stop);
    } else {
      // Pending tables must be written before the segment that may use them: DQT DQT SOF DHT DHT
      // SOS becomes DQT SOF DHT SOS.
      flushRun();
      std::size_t first = out.size();
      out.insert(out.end(), h.begin() + static_cast<std::ptrdiff_t>(at), stop);
      // Frame header: FF Cn, length, precision, height (2 bytes), width (2 bytes), ...
      if (isFrameHeader(marker) && length >= 7 && options_.frameWidth > 0 &&
          options_.frameHeight > 0) {
        // A length of at least 7 guarantees that first + 8, the last byte patched, lies inside the
        // copied segment. Both sides are big-endian: 4000 becomes 0F A0.
        out[first + 5] = static_cast<std::uint8_t>(options_.frameHeight >> 8);
        out[first + 6] = static_cast<std::uint8_t>(options_.frameHeight & 0xFF);
        out[first + 7] = static_cast<std::uint8_t>(options_.frameWidth >> 8);
        out[first + 8] = static_cast<std::uint8_t>(options_.frameWidth & 0xFF);
      }
    }
    at += 2 + length;
  }
  flushRun();
  return out;
}

void JpegSegmentMerger::emit(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    std::size_t piece = std::min(size, kJpegPieceBytes);
    sink_(data, piece);
    data += piece;
    size -= piece;
  }
}

}  // namespace img
