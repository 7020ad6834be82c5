// One compute pool per thread count, made on first use and kept for the process, for tests and
// fuzz targets that compare results across thread counts. Not thread-safe.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "base/compute_pool.hpp"

// A pool of `threads` workers (a pool is never smaller than one).
inline ComputePool& poolOf(unsigned threads) {
  static std::vector<std::unique_ptr<ComputePool>> pools;
  threads = std::max(1u, threads);
  for (auto& p : pools)
    if (p->threadCount() == threads) return *p;
  pools.push_back(std::make_unique<ComputePool>(threads));
  return *pools.back();
}
