// Budgets of bytes, growing leases, the image memory budget and its waiters with ageing.
#include "base/memory_budget.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

std::uint64_t MemoryBudget::physicalMemory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long pageSize = ::sysconf(_SC_PAGESIZE);
  return pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) * pageSize : 0;
}

std::uint64_t MemoryBudget::imagesCapacity(std::uint64_t physicalBytes) {
  return std::max<std::uint64_t>(physicalBytes / 2, 1ull << 30);
}

MemoryBudget& MemoryBudget::images() {
  static MemoryBudget budget(imagesCapacity(physicalMemory()));
  return budget;
}

std::uint64_t MemoryBudget::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::size_t MemoryBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

MemoryBudget::TimePoint MemoryBudget::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

bool MemoryBudget::dueLocked(TimePoint now) const {
  return !waiters_.empty() && now - waiters_.front().since >= ageing_;
}

bool MemoryBudget::tryAddLocked(std::uint64_t bytes) {
  if (bytes > capacity_ || used_ > capacity_ - bytes) return false;
  if (dueLocked(now())) return false;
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

void MemoryBudget::Lease::giveBack(std::uint64_t bytes) {
  if (budget_ == nullptr) return;
  bytes = std::min(bytes, bytes_);
  if (bytes == 0) return;
  bytes_ -= bytes;
  budget_->give(bytes);
}

void MemoryBudget::take(std::uint64_t bytes, Grant grant) {
  bytes = std::clamp<std::uint64_t>(bytes, 1, capacity_);
  {
    std::lock_guard lock(mutex_);
    if (!tryAddLocked(bytes)) {
      waiters_.push_back({bytes, std::move(grant), now()});
      return;
    }
  }
  grant(Lease(this, bytes));
}

void MemoryBudget::give(std::uint64_t bytes) {
  std::vector<Waiter> granted;
  {
    std::lock_guard lock(mutex_);
    used_ -= bytes;
    TimePoint at = now();
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (used_ + it->bytes <= capacity_) {
        used_ += it->bytes;
        granted.push_back(std::move(*it));
        it = waiters_.erase(it);
        continue;
      }
      // A due waiter that does not fit keeps what is free for itself.
      if (it == waiters_.begin() && at - it->since >= ageing_) break;
      ++it;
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
