// Output filter that gathers libjpeg's one-table-per-segment header into one DQT and one DHT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/jpeg/jpeg_encoder.hpp"

namespace img {

// Buffers the stream up to the end of the SOS segment, rewrites that header and passes
// everything after it (the entropy-coded data and EOI) through untouched. Consecutive DQT
// segments become one DQT, consecutive DHT segments one DHT; other segments keep their order.
class JpegSegmentMerger {
 public:
  struct Options {
    // Quantization table definitions (the precision/id byte and its entries) appended to the
    // merged DQT when the stream itself does not define that table id.
    std::vector<std::uint8_t> extraDqt;
    // When non-zero, written into the frame header in place of the dimensions that were coded:
    // the encoder may code an equivalent block layout that libjpeg accepts.
    int frameWidth = 0;
    int frameHeight = 0;
  };

  JpegSegmentMerger(ByteSink sink, Options options);

  // Takes the next bytes of the stream; they reach the sink in pieces of at most
  // kJpegPieceBytes, the rewritten header once it is complete.
  void write(const std::uint8_t* data, std::size_t size);

 private:
  // Returns the offset just past the SOS segment, 0 while the header is incomplete, or
  // kNotAHeader when the bytes are not a header this filter understands.
  std::size_t headerEnd() const;
  std::vector<std::uint8_t> rewriteHeader(std::size_t end) const;
  void emit(const std::uint8_t* data, std::size_t size);

  static constexpr std::size_t kNotAHeader = static_cast<std::size_t>(-1);

  ByteSink sink_;
  Options options_;
  bool inHeader_ = true;
  std::vector<std::uint8_t> header_;
};

}  // namespace img
