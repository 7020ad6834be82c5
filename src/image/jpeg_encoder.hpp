// Streaming baseline JPEG encoder (quality 75, Annex K tables) over libjpeg-turbo.
#pragma once

#include <memory>

#include "base/error.hpp"
#include "image/image.hpp"
#include "image/jpeg_segment_merger.hpp"

namespace img {

// Encodes an image step by step so the caller can alternate encoding work with network
// writes: encode some rows, send what the sink got, repeat. Grey 8-bit images get one
// component; every other format three (Y, Cb, Cr at 4:2:0). The stream holds SOI, one DQT,
// SOF0, one DHT, SOS, the scan and EOI, and nothing else.
//
// The sink must not throw; if it does, the stream fails. Not thread-safe; one stream may
// move between threads between steps.
class JpegStream {
 public:
  // `image` must outlive the stream. Nothing is written until the first step.
  JpegStream(const Image& image, ByteSink sink);
  ~JpegStream();
  JpegStream(const JpegStream&) = delete;
  JpegStream& operator=(const JpegStream&) = delete;

  // Set when the image was refused (empty, or 65536 or more pixels on a side; nothing is
  // written then) or the library failed. Sides past libjpeg's own 65500 are coded as an
  // equivalent MCU grid; the one size with none, a grey image 65521 to 65528 pixels on a side,
  // is refused too.
  const MaybeError& error() const;

  // Encodes about `rows` more image rows (at least one batch). Output reaches the sink in
  // pieces of at most kJpegPieceBytes as the output buffer fills. Returns true when finished:
  // EOI delivered, or failed or refused.
  bool step(int rows);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The whole stream at once.
MaybeError encodeJpeg(const Image& image, const ByteSink& sink);

}  // namespace img
