// The image memory budget: takes while there is room, gives back on release, never over-commits,
// lets what fits pass a waiter until the waiter is due.
#include "base/memory_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Leases are the only handle on the room: a refused take yields a lease that tests false, and a
// granted one holds its bytes until it is destroyed or overwritten.
TEST(MemoryBudget, TakesWhileThereIsRoomAndGivesBack) {
  MemoryBudget budget(100);
  MemoryBudget::Lease a = budget.tryTake(60);
  ASSERT_TRUE(a);
  EXPECT_FALSE(budget.tryTake(50)) << "60 + 50 is over 100";
  MemoryBudget::Lease b = budget.tryTake(40);
  EXPECT_TRUE(b);
  a = MemoryBudget::Lease();  // released by assignment
  // b still holds 40, so this passes only if the assignment gave back a's 60. 40 + 60 is exactly
  // 100, and filling the budget to the last byte is allowed.
  EXPECT_TRUE(budget.tryTake(60));
}

// A request above the capacity can never fit as asked, so it is granted when nothing else is held
// and then fills the whole budget: even 1 byte is refused beside it. The inner block ends the
// lease, after which the full 100 can be taken again.
TEST(MemoryBudget, OneJobLargerThanTheBudgetRunsAlone) {
  MemoryBudget budget(100);
  {
    MemoryBudget::Lease huge = budget.tryTake(1'000'000);
    ASSERT_TRUE(huge);
    EXPECT_FALSE(budget.tryTake(1));
  }
  EXPECT_TRUE(budget.tryTake(100));
}

TEST(MemoryBudget, LeasesGrowWhileThereIsRoom) {
  MemoryBudget budget(100);
  // Starts at zero bytes and is charged only as it grows: 60, then 30 more, makes 90, so a further
  // 11 would reach 101. The refused growth must leave both counts at 90.
  MemoryBudget::Lease a = budget.lease();
  ASSERT_TRUE(a.tryGrow(60));
  ASSERT_TRUE(a.tryGrow(30));
  EXPECT_FALSE(a.tryGrow(11)) << "a growing lease is not clamped to the capacity";
  EXPECT_EQ(a.bytes(), 90u);
  EXPECT_EQ(budget.used(), 90u);
  EXPECT_FALSE(budget.tryTake(20));
  EXPECT_FALSE(MemoryBudget::Lease().tryGrow(1)) << "a lease of no budget holds nothing";
  // Overwriting the lease gives back all 90 bytes it had gathered in two steps.
  a = budget.lease();
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_TRUE(a.tryGrow(100));
  // With 100 held, a plain 64-bit sum 100 + UINT64_MAX wraps to 99, which would look as if it
  // fitted.
  EXPECT_FALSE(a.tryGrow(UINT64_MAX)) << "no wrap-around";
  a.giveBack(30);
  EXPECT_EQ(a.bytes(), 70u);
  EXPECT_EQ(budget.used(), 70u);
  // Only 70 are held, so 70 come back. Subtracting the full 1000 from an unsigned count would wrap
  // to a huge value.
  a.giveBack(1000);
  EXPECT_EQ(a.bytes(), 0u) << "no more than the lease holds";
  EXPECT_EQ(budget.used(), 0u);
}

TEST(MemoryBudget, ConcurrentOverlappingHoldersNeverExceedCapacity) {
  MemoryBudget budget(10);
  // holding counts live leases, not threads; most keeps the highest count seen.
  std::atomic<int> holding{0}, most{0};
  std::atomic<bool> overCapacity{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // Each thread keeps up to two leases at once and lets the older go first, so holders of
      // different threads overlap for whole iterations.
      MemoryBudget::Lease older, newer;
      for (int i = 0; i < 2000; ++i) {
        MemoryBudget::Lease lease = budget.tryTake(3);
        if (!lease) continue;
        int now = holding.fetch_add(1) + 1;
        int seen = most.load();
        // Raises most to now without a lock. A failed exchange reloads seen, so the loop ends once
        // another thread has stored a value at least as high.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        if (budget.used() > budget.capacity()) overCapacity = true;
        // Counted down before the next line's assignment gives the lease back. In the other order
        // a second thread could take the freed room and be counted while this lease still was,
        // showing 4 where only 3 were held.
        if (older) holding.fetch_sub(1);
        older = std::move(newer);
        newer = std::move(lease);
      }
      // The same order at the end: the count drops first, then the leases give back as the
      // lambda's locals are destroyed.
      if (older) holding.fetch_sub(1);
      if (newer) holding.fetch_sub(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 3) << "at most three leases of 3 fit into 10";
  EXPECT_FALSE(overCapacity.load());
  EXPECT_EQ(budget.used(), 0u) << "everything was given back";
}

TEST(MemoryBudget, OverlappingHoldersGiveBackInAnyOrder) {
  MemoryBudget budget(100);
  MemoryBudget::Lease a = budget.tryTake(30), b = budget.tryTake(50), c = budget.tryTake(20);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(budget.used(), 100u);
  std::vector<std::uint64_t> granted;
  MemoryBudget::Lease waiting;
  // All 100 bytes are held, so the callback is queued. It runs later, inside the assignment that
  // frees enough room, which is why the results can be checked right after that line.
  budget.take(45, [&](MemoryBudget::Lease l) {
    granted.push_back(l.bytes());
    waiting = std::move(l);
  });
  EXPECT_TRUE(granted.empty());
  b = MemoryBudget::Lease();  // the middle holder first: 50 free
  EXPECT_EQ(granted, std::vector<std::uint64_t>{45});
  EXPECT_EQ(budget.used(), 95u);
  c = MemoryBudget::Lease();
  a = MemoryBudget::Lease();
  EXPECT_EQ(budget.used(), 45u);
  waiting = MemoryBudget::Lease();
  EXPECT_EQ(budget.used(), 0u);
}

// A clock the test moves by hand, so the ageing rule is checked without waiting.
struct ManualClock {
  // Shared with the closures clock() returns, so a budget built earlier sees every later
  // advance(). The time is a plain value without locking, so it suits single-threaded tests only.
  std::shared_ptr<MemoryBudget::TimePoint> at = std::make_shared<MemoryBudget::TimePoint>();
  MemoryBudget::Clock clock() const {
    return [at = at] { return *at; };
  }
  void advance(std::chrono::milliseconds d) const { *at += d; }
};

TEST(MemoryBudget, WhatFitsPassesALargeWaiterUntilItIsDue) {
  ManualClock time;
  MemoryBudget budget(100, std::chrono::seconds(2), time.clock());
  std::vector<int> order;
  MemoryBudget::Lease held[4];
  // Each callback records its id and parks the lease in held[id], so the granted room stays taken
  // until the test clears that slot. The id is captured by value because a queued callback runs
  // after waiter() has returned.
  auto waiter = [&](int id) {
    return [&order, &held, id](MemoryBudget::Lease lease) {
      EXPECT_TRUE(lease);
      order.push_back(id);
      held[id] = std::move(lease);
    };
  };
  budget.take(60, waiter(0));
  EXPECT_EQ(order, std::vector<int>{0}) << "room at once: granted on the caller's thread";
  budget.take(80, waiter(1));
  EXPECT_EQ(budget.waiting(), 1u);
  budget.take(10, waiter(2));
  EXPECT_EQ(order, (std::vector<int>{0, 2})) << "10 fits beside the waiting 80";
  // The unnamed lease lasts only for this statement: 60 + 10 + 30 fills the budget, then the 30
  // are free again.
  EXPECT_TRUE(budget.tryTake(30)) << "so does 30, for as long as it is held";
  time.advance(std::chrono::milliseconds(1999));
  EXPECT_TRUE(budget.tryTake(30)) << "not due yet";
  // Exactly 2000 ms now, so the age limit itself already counts as due.
  time.advance(std::chrono::milliseconds(1));
  // 70 are used, so 10 would fit; only the due waiter stops it. It is also more than 1/32 of 100,
  // too large to pass as a small take.
  EXPECT_FALSE(budget.tryTake(10)) << "the 80 is due: nothing passes it";
  MemoryBudget::Lease grown = budget.lease();
  EXPECT_FALSE(grown.tryGrow(10)) << "nor does a growing lease";
  budget.take(5, waiter(3));
  EXPECT_EQ(order, (std::vector<int>{0, 2})) << "a take that fits queues behind it";
  held[2] = MemoryBudget::Lease();  // 10 back: 70 free is not enough for 80
  EXPECT_EQ(order, (std::vector<int>{0, 2})) << "the room gathers for the due waiter";
  held[0] = MemoryBudget::Lease();  // 100 free: the 80, then the 5 beside it
  EXPECT_EQ(order, (std::vector<int>{0, 2, 1, 3}));
  EXPECT_EQ(budget.used(), 85u);
  held[1] = MemoryBudget::Lease();
  held[3] = MemoryBudget::Lease();
  EXPECT_EQ(budget.used(), 0u) << "everything was given back";
}

// Traced: five holders use 50, so the 90 waits. Grants at 100 to 1900 ms pass it, 19 in all. From
// 2000 ms new takes queue while a holder ends each round, leaving 40, 30, 20, then 10 in use, when
// the 90 fits.
TEST(MemoryBudget, ManySmallTakesBesideALargeWaiterAndTheLargeOneIsServed) {
  ManualClock time;
  MemoryBudget budget(100, std::chrono::seconds(2), time.clock());
  std::deque<MemoryBudget::Lease> small;  // a steady stream of overlapping small holders
  for (int i = 0; i < 5; ++i) small.push_back(budget.tryTake(10));
  MemoryBudget::Lease large;
  int passedBy = 0;
  budget.take(90, [&](MemoryBudget::Lease l) { large = std::move(l); });
  // Each round, 100 ms later, a new small request comes and the oldest small holder ends.
  int rounds = 0;
  // The cap of 100 rounds turns a starved waiter into a failed assertion instead of an endless
  // loop.
  for (; rounds < 100 && !large; ++rounds) {
    time.advance(std::chrono::milliseconds(100));
    budget.take(10, [&](MemoryBudget::Lease l) {
      if (!large) ++passedBy;
      small.push_back(std::move(l));
    });
    if (small.empty()) continue;
    // Out of the deque before it ends: its give-back may grant a waiter that joins the deque.
    MemoryBudget::Lease ending = std::move(small.front());
    // Removes only the emptied element; the bytes go back when ending leaves scope at the close of
    // the round.
    small.pop_front();
  }
  ASSERT_TRUE(large) << "the large waiter was never served";
  EXPECT_GE(passedBy, 10) << "small work was granted beside the waiter before it was due";
  EXPECT_LE(passedBy, 20) << "at 100 ms a grant, 2 s of grants are about 20";
  EXPECT_LE(budget.used(), budget.capacity());
  large = MemoryBudget::Lease();
  EXPECT_EQ(budget.waiting(), 0u) << "the small takes queued behind the due waiter follow it";
  // Done only after nothing waits any more, since a grant during clear() would push into the deque
  // being cleared.
  small.clear();
  EXPECT_EQ(budget.used(), 0u);
}

TEST(MemoryBudget, TheNextLargeWaiterAgesFromWhenItReachesTheHead) {
  ManualClock time;
  MemoryBudget budget(100, std::chrono::seconds(2), time.clock());
  MemoryBudget::Lease small = budget.tryTake(30);
  MemoryBudget::Lease first, second;
  budget.take(80, [&](MemoryBudget::Lease l) { first = std::move(l); });
  budget.take(80, [&](MemoryBudget::Lease l) { second = std::move(l); });
  time.advance(std::chrono::seconds(3));
  EXPECT_FALSE(budget.tryTake(10)) << "the head waiter is due";
  // Frees 30, so the first 80 is granted here; the second would need 160 in all and becomes the
  // head.
  small = MemoryBudget::Lease();
  ASSERT_TRUE(first);
  EXPECT_FALSE(second);
  // The second waited 3 s behind the first, but reached the head only now.
  MemoryBudget::Lease passing = budget.tryTake(10);
  EXPECT_TRUE(passing) << "what fits passes again after a due waiter was served";
  time.advance(std::chrono::seconds(2));
  // 80 + 10 + 5 would fit, so the refusal comes from the second waiter's age alone, counted from
  // when it became the head.
  EXPECT_FALSE(budget.tryTake(5)) << "until the new head is due";
  passing = MemoryBudget::Lease();
  first = MemoryBudget::Lease();
  EXPECT_TRUE(second);
  second = MemoryBudget::Lease();
  EXPECT_EQ(budget.used(), 0u);
}

TEST(MemoryBudget, SmallTakesPassADueHeadButNeverTakeItsRoom) {
  ManualClock time;
  // 3200 / 32 = 100 sets the limit for small takes, so 100 passes a due head and 101 does not.
  MemoryBudget budget(3200, std::chrono::seconds(2), time.clock());  // small: at most 100
  MemoryBudget::Lease large = budget.tryTake(2000);
  MemoryBudget::Lease due;
  budget.take(2500, [&](MemoryBudget::Lease l) { due = std::move(l); });
  time.advance(std::chrono::seconds(3));
  // 1200 bytes are free, so room is not what refuses this.
  EXPECT_FALSE(budget.tryTake(101)) << "a take past 1/32 waits for the due head";
  std::vector<MemoryBudget::Lease> small;
  while (MemoryBudget::Lease l = budget.tryTake(100)) small.push_back(std::move(l));
  // 2500 of 3200 stay free of small takes for the due head: 7 of 100 fit beside it, not 12.
  EXPECT_EQ(small.size(), 7u);
  EXPECT_FALSE(due);
  // The 2000 go back, leaving 700 in small leases; 700 + 2500 is exactly 3200.
  large = MemoryBudget::Lease();
  EXPECT_TRUE(due) << "the large holder gone, the due head fits beside every small one";
  EXPECT_EQ(budget.used(), 3200u);
  small.clear();
  due = MemoryBudget::Lease();
  EXPECT_EQ(budget.used(), 0u);
}

TEST(MemoryBudget, AGrantMayGiveItsLeaseStraightBack) {
  MemoryBudget budget(100);
  MemoryBudget::Lease first = budget.tryTake(100);
  std::vector<int> order;
  MemoryBudget::Lease kept;
  // The unnamed parameter dies with the callback, so its 70 bytes return while the budget is still
  // handing out grants. The budget has to accept that nested give-back and go on to the next
  // waiter.
  budget.take(70, [&](MemoryBudget::Lease) { order.push_back(1); });  // dropped at once
  budget.take(60, [&](MemoryBudget::Lease l) {
    order.push_back(2);
    kept = std::move(l);
  });
  budget.take(50, [&](MemoryBudget::Lease) { order.push_back(3); });
  EXPECT_EQ(budget.waiting(), 3u);
  first = MemoryBudget::Lease();
  // 70 is granted and given back inside its grant, which grants 60; 50 does not fit beside 60.
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(budget.waiting(), 1u);
  // Frees the 60, so the 50 is granted and dropped within this assignment, leaving nothing in use.
  kept = MemoryBudget::Lease();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
}

TEST(MemoryBudget, ImagesBudgetIsHalfTheMemoryAndAtLeastOneGibibyte) {
  struct Case {
    std::uint64_t physical, capacity;
  };
  const std::uint64_t GiB = 1ull << 30;
  // Sizes of 0 and 1 GiB are raised to the 1 GiB floor. 2 GiB + 2 is just past the point where
  // half takes over, giving 1 GiB + 1, and 24 GiB gives a plain half.
  for (Case c : {Case{0, GiB}, Case{GiB, GiB}, Case{2 * GiB + 2, GiB + 1}, Case{24 * GiB, 12 * GiB}})
    EXPECT_EQ(MemoryBudget::imagesCapacity(c.physical), c.capacity) << c.physical;
  EXPECT_EQ(MemoryBudget::images().capacity(),
            MemoryBudget::imagesCapacity(MemoryBudget::physicalMemory()));
  // Compares addresses, since two budgets of equal capacity would pass the check above yet
  // together admit twice the memory.
  EXPECT_EQ(&MemoryBudget::images(), &MemoryBudget::images()) << "one budget for the process";
}

}  // namespace
