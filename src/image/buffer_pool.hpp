// Large sample buffers kept for reuse, so that a decode writes into pages that are already
// mapped instead of faulting in and zeroing fresh ones for every image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/thread_safety.hpp"
#include "image/image.hpp"
#include "image/limits.hpp"

namespace img {

class BufferPool {
 public:
  explicit BufferPool(std::size_t capacityBytes) : capacity_(capacityBytes) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // The process's pool: 256 MiB, a dozen 12-megapixel decodes.
  static BufferPool& shared();

  // A vector of `size` bytes. From the pool its contents are unspecified (the caller writes
  // every byte); otherwise it is freshly allocated and zeroed. Safe to call concurrently.
  std::vector<std::uint8_t> take(std::size_t size) EXCLUDES(mutex_);

  // Keeps the vector's memory for a later take when it is large and the pool has room.
  void give(std::vector<std::uint8_t>&& buffer) EXCLUDES(mutex_);
  // Gives every 8-bit sample vector of the image.
  void give(Image&& image);

  std::size_t heldBytes() const EXCLUDES(mutex_);

 private:
  const std::size_t capacity_;
  mutable Mutex mutex_;
  std::vector<std::vector<std::uint8_t>> free_ GUARDED_BY(mutex_);
  std::size_t held_ GUARDED_BY(mutex_) = 0;
};

}  // namespace img
