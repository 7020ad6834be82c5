// The compute pool: one worker thread per core for image work, a lane for costly work that keeps
// half the threads for the rest, and a parallel-for on it.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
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

  // Runs task on a worker thread, in submission order. A task that throws is reported on
  // standard error and the worker goes on.
  void submit(std::function<void()> task);

  // Drops owner on a worker, so that what its destructor does (unlinking files, freeing large
  // memory) stays off the caller's thread.
  void releaseOnWorker(std::shared_ptr<const void> owner) {
    submit([owner = std::move(owner)]() mutable { owner.reset(); });
  }

  // The same for work estimated to be costly (seconds of CPU): such tasks run on at most
  // costlyLimit() workers at once, in submission order, so that small work always finds a
  // thread; tasks from submit() go first when both wait. A parallelFor inside a costly task puts
  // its helpers in this lane too while other costly tasks wait for it; with none waiting, its
  // helpers take idle threads as any work does, so a lone large image is not held to half the
  // machine.
  void submitCostly(std::function<void()> task);
  unsigned costlyLimit() const { return std::max(1u, threadCount() / 2); }
  // Costly tasks running now: a snapshot.
  unsigned costlyRunning();
  // Whether costly tasks are queued for the lane: a snapshot.
  bool costlyWaiting();

  // Calls body(i) for every i in [0, count) and returns when all calls have returned. The
  // caller takes items too, so this cannot deadlock when every worker is busy or when it is
  // itself called from a worker. When a body throws, the items not yet started are skipped and
  // the first exception is thrown here once every started item has returned. Helpers that no
  // worker has taken by then leave the queue, so idleThreads() counts them no longer.
  void parallelFor(std::size_t count, const std::function<void(std::size_t)>& body);

  // Asks long work on the pool to end early, for a stop that cannot wait for it: from then on
  // abandoned() is true, and work that polls it fails instead of finishing. Not undone.
  void abandonWork() { abandoned_.store(true, std::memory_order_relaxed); }
  bool abandoned() const { return abandoned_.load(std::memory_order_relaxed); }

 private:
  void run();
  // Takes the helpers of the parallelFor whose state this is out of the queues, unstarted.
  void withdrawHelpers(const void* state);
  // Under mutex_: whether a worker may take a task now.
  bool runnableLocked() const;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::deque<std::function<void()>> costly_;
  unsigned costlyRunning_ = 0;
  std::atomic<bool> abandoned_{false};
  bool stopping_ = false;
  std::size_t idle_ = 0;                    // workers waiting on wake_
  std::atomic<std::size_t> unfinished_{0};  // tasks submitted and not yet finished
  std::vector<std::thread> workers_;
};
