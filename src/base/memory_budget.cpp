// Budgets of bytes, growing leases, the image memory budget and the queue of waiters.
#include "base/memory_budget.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

// Keeps count of bytes against a fixed capacity; the memory itself is allocated elsewhere. A take
// adds to used_ under mutex_ and yields a Lease, whose end calls give, which subtracts the bytes
// and then charges waiters from the front of the queue. A budget must outlive its leases, since
// they point back to it.
std::uint64_t MemoryBudget::physicalMemory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long pageSize = ::sysconf(_SC_PAGESIZE);
  return pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) * pageSize : 0;
}

MemoryBudget& MemoryBudget::images() {
  static MemoryBudget budget(std::max<std::uint64_t>(physicalMemory() / 2, 1ull << 30));
  return budget;
}

std::uint64_t MemoryBudget::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

bool MemoryBudget::tryAddLocked(std::uint64_t bytes) {
  // Testing bytes against capacity_ first keeps the subtraction from wrapping. With capacity 100
  // and 70 used, 30 fits and 31 does not.
  if (!waiters_.empty() || bytes > capacity_ || used_ > capacity_ - bytes) return false;
  used_ += bytes;
  return true;
}

MemoryBudget::Lease MemoryBudget::tryTake(std::uint64_t bytes) {
  bytes = std::clamp<std::uint64_t>(bytes, 1, capacity_);
  std::lock_guard lock(mutex_);
  if (!tryAddLocked(bytes)) return {};
  return Lease(this, bytes);
}

bool MemoryBudget::Lease::tryGrow(std::uint64_t bytes) {
  if (budget_ == nullptr) return false;
  {
    std::lock_guard lock(budget_->mutex_);
    if (!budget_->tryAddLocked(bytes)) return false;
  }
  bytes_ += bytes;
  return true;
}

void MemoryBudget::take(std::uint64_t bytes, Grant grant) {
  bytes = std::clamp<std::uint64_t>(bytes, 1, capacity_);
  {
    std::lock_guard lock(mutex_);
    if (!tryAddLocked(bytes)) {
      waiters_.push_back({bytes, std::move(grant)});
      return;
    }
  }
  // Runs after the lock is released, because a lease dropped inside grant calls give, which locks
  // mutex_ again.
  grant(Lease(this, bytes));
}

void MemoryBudget::give(std::uint64_t bytes) {
  std::vector<Waiter> granted;
  {
    std::lock_guard lock(mutex_);
    used_ -= bytes;
    // Stops at the first waiter that does not fit: with capacity 100, 60 used and waiters of 50
    // and 10, neither is served.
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
    // The old bytes go back before the new ones are taken over, and this may run waiting grants on
    // this thread.
    if (budget_) budget_->give(bytes_);
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

MemoryBudget::Lease::~Lease() {
  if (budget_) budget_->give(bytes_);
}
