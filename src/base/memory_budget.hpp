// A process-wide budget of bytes, so concurrent large jobs queue or take another way instead of
// exhausting memory (or disk) together: image work, and the parts and temporary files of forms.
//
// The rule: a take whose bytes fit in what is free is granted at once, even while a larger one
// waits, so small work never queues behind large work. Waiters that fit are granted in the order
// of their calls. The waiter at the head of the queue ages from when it got there: once it has
// been there the ageing bound (2 s unless told otherwise), it is due, nothing passes it, and the
// room holders give back gathers for it until it fits. So no waiter is passed over for more than
// the bound plus the time the holders of its room take, and after each such grant what fits passes
// again for a while. Small takes (at most 1/32 of the capacity) pass even a due head while what
// the small ones hold leaves room for it, so a large waiter never holds up small work for long:
// the large holders it waits for take no new room, and the small ones never take its part.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>

#include "base/thread_safety.hpp"

#include "base/limits.hpp"

class MemoryBudget {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;
  static constexpr std::chrono::milliseconds kAgeing = kBudgetAgeing;

  // clock is for tests; the budget reads the steady clock otherwise.
  explicit MemoryBudget(std::uint64_t capacityBytes,
                        std::chrono::steady_clock::duration ageing = kAgeing, Clock clock = {})
      : capacity_(capacityBytes), ageing_(ageing), clock_(std::move(clock)) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // The budget of image work: half the physical memory, at least 1 GiB.
  static MemoryBudget& images();
  // Its capacity on a machine of this much memory (0 when unknown).
  static std::uint64_t imagesCapacity(std::uint64_t physicalBytes);

  // The machine's physical memory in bytes, 0 when unknown.
  static std::uint64_t physicalMemory();

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t used() const;
  std::size_t waiting() const;

  // Holds bytes of the budget until destroyed; empty when the take failed.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();
    explicit operator bool() const { return budget_ != nullptr; }
    std::uint64_t bytes() const { return bytes_; }
    // Takes bytes more into a lease of a budget when they fit and no waiter is due, without
    // tryTake's clamp (a growing holder must not pass the capacity); false, and nothing taken,
    // otherwise.
    bool tryGrow(std::uint64_t bytes);
    // Gives part of the lease back (at most what it holds), as a holder that shrinks.
    void giveBack(std::uint64_t bytes);

   private:
    friend class MemoryBudget;
    Lease(MemoryBudget* budget, std::uint64_t bytes, bool small = false)
        : budget_(budget), bytes_(bytes), small_(small) {}
    MemoryBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
    bool small_ = false;  // counted among the small takes
  };

  // Takes bytes (at most the whole capacity, so one job larger than the budget still runs
  // alone) when they fit and no waiter is due; otherwise an empty lease and nothing taken.
  Lease tryTake(std::uint64_t bytes);
  // A lease of this budget holding nothing yet, to grow with tryGrow.
  Lease lease() { return Lease(this, 0); }

  // Hands a lease of bytes (clamped as by tryTake) to grant under the rule above. grant runs on
  // the caller's thread when granted at once, else on the thread that gives the room back; it
  // should only pass the lease on.
  using Grant = std::function<void(Lease)>;
  void take(std::uint64_t bytes, Grant grant) EXCLUDES(mutex_);

 private:
  struct Waiter {
    std::uint64_t bytes;
    Grant grant;
    TimePoint since;
  };

  TimePoint now() const;
  // Whether the oldest waiter has waited its turn.
  bool dueLocked(TimePoint now) const REQUIRES(mutex_);
  bool isSmall(std::uint64_t bytes) const { return bytes <= capacity_ / 32; }
  // Whether a take may be granted now beside a due head of dueBytes (0: none).
  bool passesLocked(std::uint64_t bytes, bool small, std::uint64_t dueBytes) const
      REQUIRES(mutex_);
  // Adds bytes to used_ when the rule lets them pass.
  bool tryAddLocked(std::uint64_t bytes, bool small) REQUIRES(mutex_);
  void give(std::uint64_t bytes, bool small) EXCLUDES(mutex_);

  const std::uint64_t capacity_;
  const std::chrono::steady_clock::duration ageing_;
  const Clock clock_;
  mutable Mutex mutex_;
  std::uint64_t used_ GUARDED_BY(mutex_) = 0;
  std::uint64_t smallUsed_ GUARDED_BY(mutex_) = 0;  // the part of used_ that small takes hold
  std::deque<Waiter> waiters_ GUARDED_BY(mutex_);   // in the order of their calls
};
