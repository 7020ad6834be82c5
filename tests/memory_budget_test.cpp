// The image memory budget: takes while there is room, gives back on release, never over-commits.
#include "base/memory_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(MemoryBudget, TakesWhileThereIsRoomAndGivesBack) {
  MemoryBudget budget(100);
  MemoryBudget::Lease a = budget.tryTake(60);
  ASSERT_TRUE(a);
  // A refused take must leave the usage unchanged: 60 stay taken, so the 40 asked for next still
  // fit exactly.
  EXPECT_FALSE(budget.tryTake(50)) << "60 + 50 is over 100";
  MemoryBudget::Lease b = budget.tryTake(40);
  EXPECT_TRUE(b);
  // Assigning over a lease has to release what it held. Without that, 100 would still be in use
  // and the next take of 60 would fail.
  a = MemoryBudget::Lease();  // released by assignment
  EXPECT_TRUE(budget.tryTake(60));
}

TEST(MemoryBudget, OneJobLargerThanTheBudgetRunsAlone) {
  MemoryBudget budget(100);
  {
    // A request above the capacity is granted while nothing else is held, and then even 1 more is
    // refused. The end of the block destroys the lease, which makes all 100 available again.
    MemoryBudget::Lease huge = budget.tryTake(1'000'000);
    ASSERT_TRUE(huge);
    EXPECT_FALSE(budget.tryTake(1));
  }
  EXPECT_TRUE(budget.tryTake(100));
}

TEST(MemoryBudget, LeasesGrowWhileThereIsRoom) {
  MemoryBudget budget(100);
  MemoryBudget::Lease a = budget.lease();
  ASSERT_TRUE(a.tryGrow(60));
  ASSERT_TRUE(a.tryGrow(30));
  EXPECT_FALSE(a.tryGrow(11)) << "a growing lease is not clamped to the capacity";
  EXPECT_EQ(a.bytes(), 90u);
  EXPECT_EQ(budget.used(), 90u);
  EXPECT_FALSE(budget.tryTake(20));
  EXPECT_FALSE(MemoryBudget::Lease().tryGrow(1)) << "a lease of no budget holds nothing";
  a = budget.lease();
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_TRUE(a.tryGrow(100));
  // With 100 in use, adding UINT64_MAX would wrap to 99 and pass a plain comparison of the sum
  // with the capacity.
  EXPECT_FALSE(a.tryGrow(UINT64_MAX)) << "no wrap-around";
}

TEST(MemoryBudget, ConcurrentTakersNeverExceedCapacity) {
  MemoryBudget budget(10);
  std::atomic<int> holding{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (MemoryBudget::Lease lease = budget.tryTake(3)) {
          int now = holding.fetch_add(1) + 1;
          int seen = most.load();
          // A failed exchange reloads seen with the current maximum, so the loop ends once now is
          // recorded or another thread has stored a value at least as large.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          // The count goes down before the lease is destroyed at the end of the if, so holding
          // never exceeds the number of live leases.
          holding.fetch_sub(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 3) << "at most three leases of 3 fit into 10";
  EXPECT_TRUE(budget.tryTake(10)) << "everything was given back";
}

TEST(MemoryBudget, WaitersAreServedFirstInFirstOutAndNeverPassed) {
  MemoryBudget budget(100);
  std::vector<int> order;
  MemoryBudget::Lease held[3];
  auto waiter = [&](int id) {
    return [&order, &held, id](MemoryBudget::Lease lease) {
      EXPECT_TRUE(lease);
      order.push_back(id);
      // Keeping the lease in held keeps its bytes taken after the callback returns; letting it die
      // here would free them at once.
      held[id - 1] = std::move(lease);
    };
  };
  budget.take(60, waiter(1));
  EXPECT_EQ(order, std::vector<int>{1}) << "room at once: granted on the caller's thread";
  budget.take(80, waiter(2));
  budget.take(10, waiter(3));
  EXPECT_EQ(order, std::vector<int>{1}) << "10 would fit, but 80 waits before it";
  EXPECT_FALSE(budget.tryTake(10)) << "tryTake does not pass a waiter either";
  // The grants happen inside this assignment: 80 and then 10 are in use when it returns, and order
  // is read right after it.
  held[0] = MemoryBudget::Lease();  // 60 back: 80 fits, then 10
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  held[1] = MemoryBudget::Lease();
  held[2] = MemoryBudget::Lease();
  EXPECT_TRUE(budget.tryTake(100)) << "everything was given back";
}

TEST(MemoryBudget, ImagesBudgetIsAtLeastOneGibibyte) {
  EXPECT_GE(MemoryBudget::images().capacity(), 1ull << 30);
}

}  // namespace
