// The compute pool: every item runs once, nested parallel-fors on busy workers finish, the
// count of idle workers and whether tasks are unfinished.
#include "base/compute_pool.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace {

TEST(ComputePool, EveryItemExactlyOnce) {
  ComputePool pool(4);
  for (std::size_t count : {0u, 1u, 2u, 7u, 1000u}) {
    std::vector<std::atomic<int>> hits(count);
    pool.parallelFor(count, [&](std::size_t i) { hits[i].fetch_add(1); });
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(hits[i].load(), 1) << count << " " << i;
  }
}

TEST(ComputePool, NestedLoopsOnEveryWorkerDoNotDeadlock) {
  ComputePool pool(3);
  std::atomic<int> total{0};
  std::vector<std::future<void>> outer;
  // More outer tasks than workers, each running an inner loop on the same pool.
  for (int t = 0; t < 8; ++t) {
    auto done = std::make_shared<std::promise<void>>();
    outer.push_back(done->get_future());
    pool.submit([&pool, &total, done] {
      pool.parallelFor(50, [&](std::size_t) { total.fetch_add(1); });
      done->set_value();
    });
  }
  for (auto& f : outer) f.get();
  EXPECT_EQ(total.load(), 8 * 50);
}

// Waits, within a bound, for the workers to settle into `want` idle ones.
bool settlesAt(ComputePool& pool, unsigned want) {
  for (int i = 0; i < 2000; ++i) {
    if (pool.idleThreads() == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(ComputePool, IdleThreadsCountsWorkersFreeForNewWork) {
  ComputePool pool(3);
  EXPECT_TRUE(settlesAt(pool, 3));
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  for (int t = 0; t < 2; ++t) pool.submit([gate] { gate.wait(); });
  EXPECT_TRUE(settlesAt(pool, 1));
  // Queued tasks claim the workers that will run them.
  for (int t = 0; t < 3; ++t) pool.submit([gate] { gate.wait(); });
  EXPECT_EQ(pool.idleThreads(), 0u);
  release.set_value();
  EXPECT_TRUE(settlesAt(pool, 3));
}

// Busy from a task's submission until it has returned, queued or running; a parallelFor's
// helpers count as tasks too.
TEST(ComputePool, BusyWhileATaskIsUnfinished) {
  ComputePool pool(2);
  EXPECT_FALSE(pool.busy());
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> started;
  pool.submit([gate, &started] {
    started.set_value();
    gate.wait();
  });
  pool.submit([gate] { gate.wait(); });
  pool.submit([] {});  // queued behind the two
  EXPECT_TRUE(pool.busy());
  started.get_future().wait();
  EXPECT_TRUE(pool.busy());
  release.set_value();
  auto settles = [&pool] {
    for (int i = 0; i < 2000 && pool.busy(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !pool.busy();
  };
  EXPECT_TRUE(settles());
  pool.parallelFor(100, [](std::size_t) {});
  EXPECT_TRUE(settles());

  // A task that has returned is still unfinished while what it captured is being freed.
  struct SlowToFree {
    SlowToFree(std::shared_future<void> gate, std::promise<void>& freeing)
        : gate(std::move(gate)), freeing(freeing) {}
    SlowToFree(const SlowToFree&) = delete;
    SlowToFree& operator=(const SlowToFree&) = delete;
    ~SlowToFree() {
      freeing.set_value();
      gate.wait();
    }
    std::shared_future<void> gate;
    std::promise<void>& freeing;
  };
  std::promise<void> releaseFree;
  std::promise<void> freeing;
  auto held = std::make_shared<SlowToFree>(releaseFree.get_future().share(), freeing);
  pool.submit([held = std::move(held)] {});
  freeing.get_future().wait();
  EXPECT_TRUE(pool.busy());
  releaseFree.set_value();
  EXPECT_TRUE(settles());
}

// The caller counts unless it is a worker of that very pool.
TEST(ComputePool, ParallelismCountsTheCallerUnlessItIsAWorker) {
  ComputePool pool(3), other(2);
  EXPECT_EQ(pool.parallelism(), 4u);
  auto from = [](ComputePool& on, const ComputePool& asked) {
    std::promise<unsigned> seen;
    on.submit([&] { seen.set_value(asked.parallelism()); });
    return seen.get_future().get();
  };
  EXPECT_EQ(from(pool, pool), 3u);
  EXPECT_EQ(from(other, pool), 4u);
  EXPECT_EQ(from(other, other), 2u);
}

TEST(ComputePool, SharedPoolFollowsAffinity) {
  EXPECT_EQ(ComputePool::shared().threadCount(), ComputePool::usableCores());
}

// usableCores() counts the cores the process may run on, not those the machine has: a child
// bound to the first `cores` of this process's cores reports them as its exit status.
TEST(ComputePool, UsableCoresAreTheAffinityMask) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  const int all = CPU_COUNT(&mine);
  for (int cores : {1, 2, all}) {
    SCOPED_TRACE(cores);
    if (cores > all) continue;
    pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu) {
        if (CPU_ISSET(cpu, &mine)) {
          CPU_SET(cpu, &some);
          ++taken;
        }
      }
      if (::sched_setaffinity(0, sizeof some, &some) != 0) ::_exit(255);
      ::_exit(static_cast<int>(std::min(ComputePool::usableCores(), 254u)));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), std::min(cores, 254));
  }
}

}  // namespace
