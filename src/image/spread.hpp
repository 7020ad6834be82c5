// How far one step of image work spreads over the compute pool: over the threads free when the
// step starts, and not at all when every worker is busy, so that under load each request runs
// its serial path on one thread.
#pragma once

#include <algorithm>
#include <atomic>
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

// Runs work(claim) on this thread and on up to threads - 1 workers of the pool (on this thread
// alone when pool is null, threads < 2 or count < 2). claim() hands out each index of
// [0, count) once, in increasing order, and count once they are gone; every thread takes what
// is left, so the step finishes on this thread alone when no worker comes. A thread that stops
// claiming early leaves its remaining indices to the others.
template <class Work>
void claimInTurn(ComputePool* pool, std::size_t threads, std::size_t count, Work&& work) {
  std::atomic<std::size_t> next{0};
  auto claim = [&next, count] {
    return std::min(count, next.fetch_add(1, std::memory_order_relaxed));
  };
  auto run = [&](std::size_t) { work(claim); };
  const std::size_t n = std::min(threads, count);
  if (pool && n > 1) {
    pool->parallelFor(n, run);
  } else {
    run(0);
  }
}

}  // namespace img
