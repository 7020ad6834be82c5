// A process-wide budget of bytes, so concurrent large jobs queue or take another way instead of
// exhausting memory (or disk) together: image work, and the parts and temporary files of forms.
#pragma once

#include <atomic>
#include <cstdint>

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
  std::uint64_t used() const { return used_.load(); }

  // Holds bytes of the budget until destroyed; empty when the take failed.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();
    explicit operator bool() const { return budget_ != nullptr; }
    std::uint64_t bytes() const { return bytes_; }
    // Takes bytes more into a lease of a budget when they are free, without tryTake's clamp (a
    // growing holder must not pass the capacity); false, and nothing taken, otherwise.
    bool tryGrow(std::uint64_t bytes);

   private:
    friend class MemoryBudget;
    Lease(MemoryBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    MemoryBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  // Takes bytes (at most the whole capacity, so one job larger than the budget still runs
  // alone) when they are free; otherwise an empty lease and nothing taken.
  Lease tryTake(std::uint64_t bytes);
  // A lease of this budget holding nothing yet, to grow with tryGrow.
  Lease lease() { return Lease(this, 0); }

 private:
  bool tryAdd(std::uint64_t bytes);
  void give(std::uint64_t bytes) { used_.fetch_sub(bytes); }

  const std::uint64_t capacity_;
  std::atomic<std::uint64_t> used_{0};
};
