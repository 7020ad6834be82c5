// How far one step of image work spreads over the compute pool: over the threads free when the
// step starts, and not at all when every worker is busy, so that under load each request runs
// its serial path on one thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>

#include "base/compute_pool.hpp"

namespace img {

// The threads a parallelFor started now would run on at once: the caller and the workers
// waiting for work; 1 when every worker is busy. A snapshot: each step takes its own.
inline unsigned freeThreads(ComputePool& pool) {
  if (pool.threadCount() < 2) return 1;
  return std::min(pool.parallelism(), pool.idleThreads() + 1);
}

// body(i) for every i in [0, count): on the pool while a worker is free, else in a plain loop
// on the caller, which then queues no helpers that would only find the work taken.
inline void spreadFor(ComputePool& pool, std::size_t count,
                      const std::function<void(std::size_t)>& body) {
  if (count > 1 && freeThreads(pool) > 1) {
    pool.parallelFor(count, body);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) body(i);
}

}  // namespace img
