// The compute pool: one worker thread per core for image work, and a parallel-for on it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class ComputePool {
 public:
  explicit ComputePool(unsigned threads);
  ~ComputePool();
  ComputePool(const ComputePool&) = delete;
  ComputePool& operator=(const ComputePool&) = delete;

  // The process's pool, made on first use with one thread per core.
  static ComputePool& shared();

  // The cores this process may run on (its affinity mask), at least 1.
  static unsigned usableCores();

  unsigned threadCount() const { return static_cast<unsigned>(workers_.size()); }

  // The threads a parallelFor called now on this thread runs on: the workers, and the caller
  // too unless it is one of them. Work cut into a multiple of this many pieces has no last
  // round that only some threads take part in.
  unsigned parallelism() const;

  // Workers waiting for a task and not yet claimed by a queued one: how many would help a
  // parallelFor started now. A snapshot; work that can be cut finer or coarser sizes itself by
  // it, so that a busy pool is not handed pieces it will only run one after another.
  unsigned idleThreads();

  // Whether a submitted task has not finished yet (queued, running, or freeing what it
  // captured): a snapshot, without the lock, for a thread that polls it.
  bool busy() const { return unfinished_.load(std::memory_order_relaxed) > 0; }

  // Runs task on a worker thread, in submission order.
  void submit(std::function<void()> task);

  // Calls body(i) for every i in [0, count) and returns when all calls have returned. The
  // caller takes items too, so this cannot deadlock when every worker is busy or when it is
  // itself called from a worker. body must not throw.
  void parallelFor(std::size_t count, const std::function<void(std::size_t)>& body);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::size_t idle_ = 0;                    // workers waiting on wake_
  std::atomic<std::size_t> unfinished_{0};  // tasks submitted and not yet finished
  std::vector<std::thread> workers_;
};
