// The image memory budget and its queue of waiters.
#include "base/memory_budget.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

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
  std::lock_guard lock(mutex_);
  if (!waiters_.empty() || used_ + bytes > capacity_) return {};
  used_ += bytes;
  return Lease(this, bytes);
}

void MemoryBudget::take(std::uint64_t bytes, Grant grant) {
  bytes = std::clamp<std::uint64_t>(bytes, 1, capacity_);
  {
    std::lock_guard lock(mutex_);
    if (!waiters_.empty() || used_ + bytes > capacity_) {
      waiters_.push_back({bytes, std::move(grant)});
      return;
    }
    used_ += bytes;
  }
  grant(Lease(this, bytes));
}

void MemoryBudget::give(std::uint64_t bytes) {
  std::vector<Waiter> granted;
  {
    std::lock_guard lock(mutex_);
    used_ -= bytes;
    while (!waiters_.empty() && used_ + waiters_.front().bytes <= capacity_) {
      used_ += waiters_.front().bytes;
      granted.push_back(std::move(waiters_.front()));
      waiters_.pop_front();
    }
  }
  // Outside the lock: a grant may give its lease straight back.
  for (Waiter& w : granted) w.grant(Lease(this, w.bytes));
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
