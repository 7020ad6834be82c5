// Budgets of bytes, growing leases, and the image memory budget.
#include "base/memory_budget.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>

std::uint64_t MemoryBudget::physicalMemory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long pageSize = ::sysconf(_SC_PAGESIZE);
  return pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) * pageSize : 0;
}

MemoryBudget& MemoryBudget::images() {
  static MemoryBudget budget(std::max<std::uint64_t>(physicalMemory() / 2, 1ull << 30));
  return budget;
}

bool MemoryBudget::tryAdd(std::uint64_t bytes) {
  std::uint64_t used = used_.load();
  do {
    if (bytes > capacity_ || used > capacity_ - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes));
  return true;
}

MemoryBudget::Lease MemoryBudget::tryTake(std::uint64_t bytes) {
  bytes = std::clamp<std::uint64_t>(bytes, 1, capacity_);
  if (!tryAdd(bytes)) return {};
  return Lease(this, bytes);
}

bool MemoryBudget::Lease::tryGrow(std::uint64_t bytes) {
  if (budget_ == nullptr || !budget_->tryAdd(bytes)) return false;
  bytes_ += bytes;
  return true;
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
