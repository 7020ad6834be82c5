// The sample buffer pool: a few large vectors kept at their full capacity.
#include "image/buffer_pool.hpp"

#include <utility>

#include "image/limits.hpp"

namespace img {

BufferPool& BufferPool::shared() {
  static BufferPool pool(kBufferPoolBytes);
  return pool;
}

std::vector<std::uint8_t> BufferPool::take(std::size_t size) {
  std::vector<std::uint8_t> buffer;
  if (size >= kMinPooledBytes) {
    MutexLock lock(mutex_);
    std::size_t best = free_.size();
    for (std::size_t i = 0; i < free_.size(); ++i) {
      std::size_t have = free_[i].size();
      if (have >= size && have / kMaxOversize <= size &&
          (best == free_.size() || have < free_[best].size()))
        best = i;
    }
    if (best != free_.size()) {
      buffer = std::move(free_[best]);
      free_[best] = std::move(free_.back());
      free_.pop_back();
      held_ -= buffer.size();
    }
  }
  buffer.resize(size);  // shrinking keeps the memory and writes nothing
  return buffer;
}

void BufferPool::give(std::vector<std::uint8_t>&& buffer) {
  std::vector<std::uint8_t> kept = std::move(buffer);
  if (kept.capacity() < kMinPooledBytes) return;
  // Pooled vectors are as long as their memory, so a later take only shrinks them.
  kept.resize(kept.capacity());
  MutexLock lock(mutex_);
  if (held_ + kept.size() > capacity_) return;  // freed after the lock is released
  held_ += kept.size();
  free_.push_back(std::move(kept));
}

void BufferPool::give(Image&& image) {
  if (auto* g = std::get_if<Gray8>(&image)) give(std::move(g->pix));
  if (auto* r = std::get_if<RGBA8>(&image)) give(std::move(r->pix));
  if (auto* c = std::get_if<CMYK>(&image)) give(std::move(c->pix));
  if (auto* p = std::get_if<Paletted>(&image)) give(std::move(p->pix));
  if (auto* y = std::get_if<YCbCr>(&image)) {
    give(std::move(y->y));
    give(std::move(y->cb));
    give(std::move(y->cr));
  }
}

std::size_t BufferPool::heldBytes() const {
  MutexLock lock(mutex_);
  return held_;
}

}  // namespace img
