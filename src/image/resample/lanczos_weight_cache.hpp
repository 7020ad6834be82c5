// The last few weight tables built, kept for the next resample of the same axes: uploads of one
// camera to one configured size build the same four tables every time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/thread_safety.hpp"
#include "image/resample/lanczos_weights.hpp"

namespace img {

class WeightCache {
 public:
  explicit WeightCache(std::size_t capacity) : capacity_(capacity) {}
  WeightCache(const WeightCache&) = delete;
  WeightCache& operator=(const WeightCache&) = delete;

  // The process's cache: a few uploads' axes, a few hundred KiB.
  static WeightCache& shared();

  // buildWeights(srcLen, dstLen, scale, blockDiv, tapAlign), from the cache when those
  // arguments (scale bit for bit) were built lately. The table is shared and never changes.
  // Safe to call concurrently; a table is built outside the lock.
  std::shared_ptr<const WeightTable> get(int srcLen, int dstLen, double scale, int blockDiv,
                                         int tapAlign) EXCLUDES(mutex_);

  std::size_t size() const EXCLUDES(mutex_);

 private:
  struct Key {
    int srcLen, dstLen, blockDiv, tapAlign;
    std::uint64_t scaleBits;
    bool operator==(const Key&) const = default;
  };
  struct Entry {
    Key key;
    std::shared_ptr<const WeightTable> table;
  };

  const std::size_t capacity_;
  mutable Mutex mutex_;
  std::vector<Entry> entries_ GUARDED_BY(mutex_);  // the most recently used last
};

}  // namespace img
