// The compute pool: every item runs once, nested parallel-fors on busy workers finish, the
// count of idle workers and whether tasks are unfinished, failures that do not end the process,
// and the lane that keeps costly work to half the threads.
#include "base/compute_pool.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <memory>
#include <stdexcept>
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

TEST(ComputePool, ATaskThatThrowsLeavesItsWorkerRunning) {
  ComputePool pool(1);
  pool.submit([] { throw std::runtime_error("no memory"); });
  pool.submit([] { throw 7; });
  std::promise<void> ran;
  pool.submit([&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  pool.submitCostly([] { throw std::bad_alloc(); });
  std::promise<void> ranCostly;
  pool.submitCostly([&ranCostly] { ranCostly.set_value(); });
  EXPECT_EQ(ranCostly.get_future().wait_for(std::chrono::seconds(60)),
            std::future_status::ready);
}

TEST(ComputePool, ParallelForThrowsTheFirstFailureOnceEveryStartedItemHasReturned) {
  for (unsigned threads : {1u, 4u}) {
    ComputePool pool(threads);
    std::atomic<int> running{0}, ran{0};
    bool thrown = false;
    try {
      pool.parallelFor(200, [&](std::size_t i) {
        running.fetch_add(1);
        ran.fetch_add(1);
        std::this_thread::yield();
        running.fetch_sub(1);
        if (i == 5 || i == 6) throw std::runtime_error("item " + std::to_string(i));
      });
    } catch (const std::runtime_error& e) {
      thrown = true;
      EXPECT_TRUE(std::string(e.what()) == "item 5" || std::string(e.what()) == "item 6");
    }
    EXPECT_TRUE(thrown) << threads;
    EXPECT_EQ(running.load(), 0) << "an item was still running when the caller went on";
    // One thread runs the items in order and stops at the first failure. On several, how many
    // items others start before the failure is seen depends on the scheduler (all of them, when
    // the failing thread is held up), so only the one-thread count is exact.
    if (threads == 1) {
      EXPECT_EQ(ran.load(), 6) << "items after the failure are skipped";
    }
    // The pool still works afterwards.
    std::atomic<int> after{0};
    pool.parallelFor(50, [&](std::size_t) { after.fetch_add(1); });
    EXPECT_EQ(after.load(), 50);
  }
}

TEST(ComputePool, CostlyTasksTakeAtMostHalfTheThreadsAndSmallWorkPassesThem) {
  ComputePool pool(4);
  ASSERT_EQ(pool.costlyLimit(), 2u);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> running{0}, most{0}, done{0};
  for (int t = 0; t < 5; ++t) {
    pool.submitCostly([&, gate] {
      int now = running.fetch_add(1) + 1;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      gate.wait();
      running.fetch_sub(1);
      done.fetch_add(1);
    });
  }
  // Small work submitted after them runs while they hold their lane.
  for (int t = 0; t < 6; ++t) {
    std::promise<void> ran;
    pool.submit([&ran] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "small work found no thread beside the costly tasks";
  }
  for (int i = 0; i < 2000 && pool.costlyRunning() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(pool.costlyRunning(), 2u);
  EXPECT_TRUE(settlesAt(pool, 2)) << "two threads stay free for small work";
  // The three costly tasks still queued claim none of them: the lane is full.
  release.set_value();
  for (int i = 0; i < 20000 && done.load() < 5; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(done.load(), 5);
  EXPECT_EQ(most.load(), 2);
  ComputePool one(1);
  EXPECT_EQ(one.costlyLimit(), 1u) << "a pool of one thread still runs costly work";
}

TEST(ComputePool, ReleaseOnWorkerRunsTheDestructorThere) {
  ComputePool pool(2);
  struct Marks {
    std::promise<std::thread::id> where;
    ~Marks() { where.set_value(std::this_thread::get_id()); }
  };
  auto owner = std::make_shared<Marks>();
  std::future<std::thread::id> where = owner->where.get_future();
  pool.releaseOnWorker(std::move(owner));
  ASSERT_EQ(where.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_NE(where.get(), std::this_thread::get_id());
}

// The most threads a parallelFor of 40 items inside a costly task ran on at once. Its items
// wait (for 2 s at most in all) for a third thread to join them, so a loop that may spread does.
int mostThreadsOfCostlyLoop(ComputePool& pool, std::shared_future<void> beforeLoop) {
  std::atomic<int> running{0}, most{0};
  std::promise<void> loopDone;
  pool.submitCostly([&] {
    beforeLoop.wait();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    pool.parallelFor(40, [&](std::size_t) {
      int now = running.fetch_add(1) + 1;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      while (most.load() < 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      running.fetch_sub(1);
    });
    loopDone.set_value();
  });
  EXPECT_EQ(loopDone.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  return most.load();
}

TEST(ComputePool, ACostlyTasksHelpersStayInItsLaneWhileOtherCostlyWorkWaits) {
  ComputePool pool(4);  // a lane of 2
  std::promise<void> release, queued;
  std::shared_future<void> gate = release.get_future().share();
  std::shared_future<void> others = queued.get_future().share();
  std::thread loop([&] {
    EXPECT_LE(mostThreadsOfCostlyLoop(pool, others), 2)
        << "the loop ran on more threads than the costly lane has";
  });
  // Once the loop's task holds a place in the lane, one more costly task takes the second, and
  // another waits for the lane.
  for (int i = 0; i < 2000 && pool.costlyRunning() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < 2; ++i) pool.submitCostly([gate] { gate.wait(); });
  for (int i = 0; i < 2000 && !pool.costlyWaiting(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(pool.costlyWaiting());
  queued.set_value();
  loop.join();
  release.set_value();
}

TEST(ComputePool, ACostlyTaskAloneSpreadsOverTheIdleThreads) {
  ComputePool pool(4);
  std::promise<void> now;
  now.set_value();
  EXPECT_GE(mostThreadsOfCostlyLoop(pool, now.get_future().share()), 3)
      << "a lone costly task was held to its lane";
  // Inside a plain task the same loop may use every thread.
  std::promise<void> plainDone;
  pool.submit([&] {
    pool.parallelFor(4, [](std::size_t) {});
    plainDone.set_value();
  });
  EXPECT_EQ(plainDone.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

// Helpers of a parallelFor that no worker took before its caller did every item leave the
// queue when it returns: left there, they would count as work to the next step that sizes
// itself by the pool. Here the helper waits behind another costly task while the lane is full.
TEST(ComputePool, HelpersNoWorkerTookLeaveTheQueueWithTheirLoop) {
  ComputePool pool(4);  // a lane of 2
  std::promise<void> thirdQueued, looped, secondEnds, thirdStarted, end;
  std::shared_future<void> queuedGate = thirdQueued.get_future().share();
  std::shared_future<void> secondGate = secondEnds.get_future().share();
  std::shared_future<void> endGate = end.get_future().share();
  pool.submitCostly([&, queuedGate, endGate] {
    queuedGate.wait();
    pool.parallelFor(2, [](std::size_t) {});  // its helper queues behind the third task
    looped.set_value();
    endGate.wait();
  });
  pool.submitCostly([secondGate] { secondGate.wait(); });
  for (int i = 0; i < 2000 && pool.costlyRunning() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(pool.costlyRunning(), 2u);
  pool.submitCostly([&, endGate] {
    thirdStarted.set_value();
    endGate.wait();
  });
  ASSERT_TRUE(pool.costlyWaiting());
  thirdQueued.set_value();
  ASSERT_EQ(looped.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // The second task leaves the lane to the third; nothing else waits for it.
  secondEnds.set_value();
  ASSERT_EQ(thirdStarted.get_future().wait_for(std::chrono::seconds(60)),
            std::future_status::ready);
  EXPECT_FALSE(pool.costlyWaiting()) << "the loop's helper stayed queued after it returned";
  end.set_value();
}

TEST(ComputePool, AbandonedWorkStaysAbandoned) {
  ComputePool pool(1);
  EXPECT_FALSE(pool.abandoned());
  pool.abandonWork();
  EXPECT_TRUE(pool.abandoned());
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
