// The image memory budget.
#include "base/memory_budget.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>

MemoryBudget& MemoryBudget::images() {
  static MemoryBudget budget([] {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long pageSize = ::sysconf(_SC_PAGESIZE);
    std::uint64_t physical =
        pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) * pageSize : 0;
    return std::max<std::uint64_t>(physical / 2, 1ull << 30);
  }());
  return budget;
}

MemoryBudget::Lease MemoryBudget::tryTake(std::uint64_t bytes) {
  bytes = std::clamp<std::uint64_t>(bytes, 1, capacity_);
  std::uint64_t used = used_.load();
  do {
    if (used + bytes > capacity_) return {};
  } while (!used_.compare_exchange_weak(used, used + bytes));
  return Lease(this, bytes);
}

MemoryBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryBudget::Lease& MemoryBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    if (budget_) budget_->give(bytes_);
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

MemoryBudget::Lease::~Lease() {
  if (budget_) budget_->give(bytes_);
}
