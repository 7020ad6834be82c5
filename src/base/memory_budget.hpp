// A process-wide budget of bytes, so concurrent large jobs queue or take another way instead of
// exhausting memory (or disk) together: image work, and the parts and temporary files of forms.
// Waiters are served first in, first out.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t capacityBytes) : capacity_(capacityBytes) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // The budget of image work: half the physical memory, at least 1 GiB.
  static MemoryBudget& images();

  // The machine's physical memory in bytes, 0 when unknown.
  static std::uint64_t physicalMemory();

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t used() const;

  // Holds bytes of the budget until destroyed; empty when the take failed.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();
    explicit operator bool() const { return budget_ != nullptr; }
    std::uint64_t bytes() const { return bytes_; }
    // Takes bytes more into a lease of a budget when they are free and nobody waits, without
    // tryTake's clamp (a growing holder must not pass the capacity); false, and nothing taken,
    // otherwise.
    bool tryGrow(std::uint64_t bytes);

   private:
    friend class MemoryBudget;
    Lease(MemoryBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    MemoryBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  // Takes bytes (at most the whole capacity, so one job larger than the budget still runs
  // alone) when they are free and nobody waits; otherwise an empty lease and nothing taken.
  Lease tryTake(std::uint64_t bytes);
  // A lease of this budget holding nothing yet, to grow with tryGrow.
  Lease lease() { return Lease(this, 0); }

  // Hands a lease of bytes (clamped as by tryTake) to grant once they are free, in the order of
  // the calls: a later, smaller take never passes a waiting one. grant runs on the caller's
  // thread when there is room at once, else on the thread that gives the room back; it should
  // only pass the lease on.
  using Grant = std::function<void(Lease)>;
  void take(std::uint64_t bytes, Grant grant);

 private:
  // Adds bytes to used_ when they fit and nobody waits; the caller holds mutex_.
  bool tryAddLocked(std::uint64_t bytes);
  void give(std::uint64_t bytes);

  struct Waiter {
    std::uint64_t bytes;
    Grant grant;
  };

  const std::uint64_t capacity_;
  mutable std::mutex mutex_;
  std::uint64_t used_ = 0;
  std::deque<Waiter> waiters_;
};
