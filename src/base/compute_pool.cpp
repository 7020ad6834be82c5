// Worker threads, the task queue and the caller-helps parallel-for.
#include "base/compute_pool.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <iterator>
#include <memory>
#include <string>

#include "base/stderr_log.hpp"

namespace {

// The pool whose worker this thread is, if any.
thread_local const ComputePool* workerOf = nullptr;
// Whether this worker runs a costly task now: the helpers it asks for are costly work too.
thread_local bool inCostly = false;

}  // namespace

ComputePool::ComputePool(unsigned threads) {
  threads = std::max(1u, threads);
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { run(); });
}

ComputePool::~ComputePool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

unsigned ComputePool::usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

ComputePool& ComputePool::shared() {
  static ComputePool pool(usableCores());
  return pool;
}

void ComputePool::submit(std::function<void()> task) {
  unfinished_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

unsigned ComputePool::parallelism() const { return threadCount() + (workerOf == this ? 0 : 1); }

void ComputePool::run() {
  workerOf = this;
  for (;;) {
    std::function<void()> task;
    bool costly = false;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      // A stopping pool still runs what was queued before its workers end.
      auto drained = [this] { return stopping_ && queue_.empty() && costly_.empty(); };
      wake_.wait(lock, [&] { return drained() || runnableLocked(); });
      --idle_;
      if (!runnableLocked()) return;
      costly = queue_.empty();
      std::deque<std::function<void()>>& from = costly ? costly_ : queue_;
      task = std::move(from.front());
      from.pop_front();
      if (costly) ++costlyRunning_;
    }
    inCostly = costly;
    try {
      task();
      // What the task holds is freed before it counts as finished: freeing can be work too.
      task = nullptr;
    } catch (const std::exception& e) {
      logLine(std::string("compute: a task failed: ") + e.what());
    } catch (...) {
      logLine("compute: a task failed");
    }
    task = nullptr;
    inCostly = false;
    if (costly) {
      {
        std::lock_guard lock(mutex_);
        --costlyRunning_;
      }
      // A costly task may wait for the lane this one leaves.
      wake_.notify_all();
    }
    unfinished_.fetch_sub(1, std::memory_order_relaxed);
  }
}

bool ComputePool::runnableLocked() const {
  return !queue_.empty() || (!costly_.empty() && costlyRunning_ < costlyLimit());
}

void ComputePool::submitCostly(std::function<void()> task) {
  unfinished_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(mutex_);
    costly_.push_back(std::move(task));
  }
  wake_.notify_one();
}

bool ComputePool::costlyWaiting() {
  std::lock_guard lock(mutex_);
  return !costly_.empty();
}

unsigned ComputePool::costlyRunning() {
  std::lock_guard lock(mutex_);
  return costlyRunning_;
}

unsigned ComputePool::idleThreads() {
  std::lock_guard lock(mutex_);
  // Costly tasks that the lane lets start claim workers too.
  std::size_t lane = costlyLimit() > costlyRunning_ ? costlyLimit() - costlyRunning_ : 0;
  std::size_t claimed = queue_.size() + std::min(costly_.size(), lane);
  return idle_ > claimed ? static_cast<unsigned>(idle_ - claimed) : 0;
}

namespace {

// Shared by the caller and the helpers of one parallelFor; helpers that start late find no
// items left and return at once.
struct ForState {
  std::atomic<std::size_t> next{0};
  std::size_t count = 0;
  const std::function<void(std::size_t)>* body = nullptr;
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::condition_variable done;
  std::size_t finished = 0;
  std::exception_ptr failure;  // the first body's exception, under mutex

  void work() {
    std::size_t mine = 0;
    for (std::size_t i; (i = next.fetch_add(1)) < count; ++mine) {
      if (failed.load(std::memory_order_relaxed)) continue;  // skipped, but counted
      // The exception is kept once its handler has ended, so that nothing of it is held on this
      // thread once it is in the state: whichever thread drops the state last, the exception
      // the caller rethrows is freed on the caller's.
      std::exception_ptr caught;
      try {
        (*body)(i);
      } catch (...) {
        caught = std::current_exception();
      }
      if (caught) {
        std::lock_guard lock(mutex);
        if (!failure) failure = std::move(caught);
        failed.store(true, std::memory_order_relaxed);
      }
    }
    if (mine == 0) return;
    std::lock_guard lock(mutex);
    finished += mine;
    if (finished == count) done.notify_all();
  }
};

// A helper of one parallelFor, a named type so that the queues can tell it from other tasks.
struct ForHelper {
  std::shared_ptr<ForState> state;
  void operator()() const { state->work(); }
};

}  // namespace

void ComputePool::withdrawHelpers(const void* state) {
  // Taken out under the lock, freed after it: each holds a reference to the state.
  std::vector<std::function<void()>> withdrawn;
  {
    std::lock_guard lock(mutex_);
    for (std::deque<std::function<void()>>* q : {&queue_, &costly_}) {
      auto stale = std::stable_partition(q->begin(), q->end(), [&](const std::function<void()>& t) {
        const ForHelper* h = t.target<ForHelper>();
        return !h || h->state.get() != state;
      });
      std::move(stale, q->end(), std::back_inserter(withdrawn));
      q->erase(stale, q->end());
    }
  }
  unfinished_.fetch_sub(withdrawn.size(), std::memory_order_relaxed);
}

void ComputePool::parallelFor(std::size_t count, const std::function<void(std::size_t)>& body) {
  if (count == 0) return;
  if (count == 1 || workers_.size() <= 1) {
    for (std::size_t i = 0; i < count; ++i) body(i);
    return;
  }
  auto state = std::make_shared<ForState>();
  state->count = count;
  state->body = &body;
  std::size_t helpers = std::min<std::size_t>(workers_.size(), count - 1);
  // While other costly work waits for the lane, a costly task's helpers stay in it, so that
  // several costly tasks together cannot crowd out small work (when the lane is full the caller
  // takes every item itself). A costly task with none waiting behind it spreads over the idle
  // threads as any work does: its helpers queue behind small work already waiting, and small
  // work that comes later waits at most for this one step.
  bool costly = inCostly && workerOf == this && costlyWaiting();
  for (std::size_t h = 0; h < helpers; ++h) {
    if (costly)
      submitCostly(ForHelper{state});
    else
      submit(ForHelper{state});
  }
  state->work();
  std::exception_ptr failure;
  {
    std::unique_lock lock(state->mutex);
    state->done.wait(lock, [&] { return state->finished == count; });
    failure = std::move(state->failure);
  }
  // Helpers no worker has taken yet would only find the items gone; left queued, they would
  // count as claimed workers to the next step's idleThreads() and hold back its spread.
  withdrawHelpers(state.get());
  if (failure) std::rethrow_exception(failure);
}
