// Streaming baseline JPEG encoder (quality 75, Annex K tables) over libjpeg-turbo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.hpp"
#include "image/image.hpp"

class ComputePool;

namespace img {

using ByteSink = std::function<void(const std::uint8_t* data, std::size_t size)>;

// The largest piece the sink is ever handed: the size of the encoder's output buffer.
inline constexpr std::size_t kJpegPieceBytes = 4096;

// Where the encoding work runs; the bytes are the same either way. Without a pool, on the
// calling thread with libjpeg's own coder. With one, each step cuts its rows into bands of MCU
// rows that run on the pool's threads (and the caller's), and joins them.
struct JpegWorkers {
  ComputePool* pool = nullptr;
  // MCU rows per band. 0 chooses, and leaves images too small to gain on the calling thread.
  int bandRows = 0;
};

// Encodes an image step by step so the caller can alternate encoding work with network
// writes: encode some rows, send what the sink got, repeat. Grey 8-bit images get one
// component; every other format three (Y, Cb, Cr at 4:2:0). The stream holds SOI, one DQT,
// SOF0, one DHT, SOS, the scan and EOI, and nothing else.
//
// The sink is called during step(), one call at a time and in order: on the thread that runs
// step(), or with a pool on any of its threads, as bands are done. It must not throw; if it
// does, the stream fails. Not thread-safe; one stream may move between threads between steps.
class JpegStream {
 public:
  // `image` (and the pool) must outlive every step; destroying the stream touches neither, nor
  // the sink, so a finished one may be freed later on any thread. Nothing is written until the
  // first step.
  JpegStream(const Image& image, ByteSink sink, JpegWorkers workers = {});
  ~JpegStream();
  JpegStream(const JpegStream&) = delete;
  JpegStream& operator=(const JpegStream&) = delete;

  // Set when the image was refused (empty, or 65536 or more pixels on a side; nothing is
  // written then) or the library failed. Sides past libjpeg's own 65500 are coded as an
  // equivalent MCU grid; the one size with none, a grey image 65521 to 65528 pixels on a side,
  // is refused too.
  const MaybeError& error() const;

  // Encodes about `rows` more image rows (at least one batch; with a pool, whole bands). Output
  // reaches the sink in pieces of at most kJpegPieceBytes. Returns true when finished: EOI
  // delivered, or failed or refused.
  bool step(int rows);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The whole stream at once.
MaybeError encodeJpeg(const Image& image, const ByteSink& sink, JpegWorkers workers = {});

}  // namespace img
