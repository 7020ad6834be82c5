// Holding a pool's workers busy, and waiting for them to be free again: for tests of work that
// spreads over the pool only when it has threads to spare.
#pragma once

#include <chrono>
#include <future>
#include <thread>

#include "base/compute_pool.hpp"

// Waits, within a bound, until every worker of the pool waits for work; returns whether they do.
inline bool settleIdle(ComputePool& pool) {
  for (int i = 0; i < 5000; ++i) {
    if (pool.idleThreads() == pool.threadCount()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Every worker of the pool runs a task that waits until this goes out of scope; work started
// meanwhile on another thread finds no worker free.
class BusyPool {
 public:
  explicit BusyPool(ComputePool& pool) : pool_(pool), gate_(release_.get_future().share()) {
    for (unsigned i = 0; i < pool.threadCount(); ++i) pool.submit([gate = gate_] { gate.wait(); });
  }
  ~BusyPool() {
    release_.set_value();
    settleIdle(pool_);
  }
  BusyPool(const BusyPool&) = delete;
  BusyPool& operator=(const BusyPool&) = delete;

 private:
  ComputePool& pool_;
  std::promise<void> release_;
  std::shared_future<void> gate_;
};
