// A walk over a JPEG file's marker segments that records what decoding policy needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace img::jpeg {

struct FrameComponent {
  std::uint8_t id = 0;
  std::uint8_t h = 0, v = 0;  // sampling factors
};

// One marker segment: offset of its 0xFF and its size with the marker and length bytes.
struct SegmentRef {
  std::size_t offset = 0, size = 0;
};

// Facts about one file, taken from its markers alone (no entropy data is decoded).
struct MarkerLayout {
  std::uint8_t sofMarker = 0;  // second byte of the frame marker, 0xC0..0xCF
  int precision = 0;
  int width = 0, height = 0;
  std::vector<FrameComponent> components;
  bool sawJfif = false;   // APP0 with the "JFIF" identifier
  bool sawAdobe = false;  // APP14 with the "Adobe" identifier
  std::uint8_t adobeTransform = 0;
  bool sawDhp = false;  // hierarchical progression marker
  int scanCount = 0;    // SOS markers before EOI
  std::size_t end = 0;  // offset just past the first EOI; bytes after it belong to no image

  // Where the first scan and what it needs lie, so that its entropy data can be split.
  SegmentRef frame;                // the SOF segment
  std::vector<SegmentRef> tables;  // DQT, DHT and DRI segments before the first SOS, in order
  int restartInterval = 0;         // MCUs per restart interval in the first scan, 0 for none
  SegmentRef firstScan;            // the first SOS segment
  std::size_t scanDataBegin = 0;   // its entropy-coded data, restart markers included
  std::size_t scanDataEnd = 0;     // offset of the marker that ends them
};

// How far a walk goes: through the whole file, or only to the frame header.
enum class Walk { kWhole, kToFrame };

// Walks from SOI through every segment and entropy-coded run up to the first EOI.
// Fails with "unexpected EOF" when the data end first, and with "invalid JPEG format: ..."
// when the marker structure is broken or the frame header is malformed.
// With Walk::kToFrame the walk stops after the SOF segment (an SOS or EOI before it fails),
// which is all a caller that wants the pixel size needs.
MaybeError scanMarkers(std::span<const std::uint8_t> data, MarkerLayout& layout,
                       Walk walk = Walk::kWhole);

// The offset of the 0xFF that starts the first marker at or after pos that ends entropy-coded
// data (any but a stuffed zero or a restart; a run of fill bytes counts from its first), or
// data.size() when the data end first. The plain form stops at every 0xFF; the other passes
// over stuffed zeros sixteen bytes a step where the build has SSE2, with the same answers.
std::size_t entropyDataEnd(std::span<const std::uint8_t> data, std::size_t pos);
std::size_t entropyDataEndPlain(std::span<const std::uint8_t> data, std::size_t pos);

}  // namespace img::jpeg
