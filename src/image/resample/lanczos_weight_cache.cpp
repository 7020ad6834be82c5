// The weight table cache: a short list searched in full, the least recently used dropped.
#include "image/resample/lanczos_weight_cache.hpp"

#include <algorithm>
#include <bit>

namespace img {

namespace {
// Four tables an upload (two axes, luma and subsampled chroma) and room for a second size.
constexpr std::size_t kSharedTables = 8;
// A table past this (a huge axis, or a huge reduction's long windows) is built each time, so
// that the cache stays a few MiB whatever it is asked for.
constexpr std::size_t kMaxCachedBytes = 1 << 20;

std::size_t tableBytes(const WeightTable& t) {
  return t.start.size() * sizeof(int) + t.weights.size() * sizeof(float) +
         t.fixed.size() * sizeof(std::int16_t);
}
}  // namespace

WeightCache& WeightCache::shared() {
  static WeightCache cache(kSharedTables);
  return cache;
}

std::shared_ptr<const WeightTable> WeightCache::get(int srcLen, int dstLen, double scale,
                                                    int blockDiv, int tapAlign) {
  const Key key{srcLen, dstLen, blockDiv, tapAlign, std::bit_cast<std::uint64_t>(scale)};
  {
    MutexLock lock(mutex_);
    auto hit = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return e.key == key; });
    if (hit != entries_.end()) {
      std::rotate(hit, hit + 1, entries_.end());
      return entries_.back().table;
    }
  }
  auto table =
      std::make_shared<const WeightTable>(buildWeights(srcLen, dstLen, scale, blockDiv, tapAlign));
  if (capacity_ == 0 || tableBytes(*table) > kMaxCachedBytes) return table;
  MutexLock lock(mutex_);
  // Another thread may have built the same table meanwhile; either copy is the same.
  auto same =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
  if (same != entries_.end()) entries_.erase(same);
  if (entries_.size() >= capacity_) entries_.erase(entries_.begin());
  entries_.push_back({key, table});
  return table;
}

std::size_t WeightCache::size() const {
  MutexLock lock(mutex_);
  return entries_.size();
}

}  // namespace img
