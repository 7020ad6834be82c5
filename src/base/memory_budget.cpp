// Budgets of bytes, growing leases, the image memory budget and its waiters with ageing.
#include "base/memory_budget.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/limits.hpp"

std::uint64_t MemoryBudget::physicalMemory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long pageSize = ::sysconf(_SC_PAGESIZE);
  // sysconf gives -1 for a value it cannot tell, which becomes 0 here.
  return pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) * pageSize : 0;
}

std::uint64_t MemoryBudget::imagesCapacity(std::uint64_t physicalBytes) {
  // With 16 GiB this gives 8 GiB; with 1 GiB, or an unknown size of 0, the floor of 1 GiB holds.
  return std::max<std::uint64_t>(physicalBytes / kImageBudgetShare, kImageBudgetFloor);
}

MemoryBudget& MemoryBudget::images() {
  static MemoryBudget budget(imagesCapacity(physicalMemory()));
  return budget;
}

std::uint64_t MemoryBudget::used() const {
  MutexLock lock(mutex_);
  return used_;
}

std::size_t MemoryBudget::waiting() const {
  MutexLock lock(mutex_);
  return waiters_.size();
}

MemoryBudget::TimePoint MemoryBudget::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

bool MemoryBudget::dueLocked(TimePoint now) const {
  // Only the head can be due, however long those behind it have waited.
  return !waiters_.empty() && now - waiters_.front().since >= ageing_;
}

bool MemoryBudget::passesLocked(std::uint64_t bytes, bool small, std::uint64_t dueBytes) const {
  // Comparing against capacity_ - bytes keeps the sum from overflowing, and the first test keeps
  // that difference from wrapping.
  if (bytes > capacity_ || used_ > capacity_ - bytes) return false;
  // With capacity 100, used 50 (small 10) and 60 due, a small take of 20 passes (10 + 20 + 60 =
  // 90), one of 35 does not (105).
  if (dueBytes == 0) return true;
  // Small takes may use what the due waiter will not need once the large holders are gone.
  return small && smallUsed_ + bytes + dueBytes <= capacity_;
}

bool MemoryBudget::tryAddLocked(std::uint64_t bytes, bool small) {
  std::uint64_t dueBytes = dueLocked(now()) ? waiters_.front().bytes : 0;
  if (!passesLocked(bytes, small, dueBytes)) return false;
  used_ += bytes;
  if (small) smallUsed_ += bytes;
  return true;
}

MemoryBudget::Lease MemoryBudget::tryTake(std::uint64_t bytes) {
  // A take above the capacity is cut to it, so it can be met once the budget is empty; 0 becomes
  // 1, as 0 due bytes means no due waiter.
  bytes = std::clamp<std::uint64_t>(bytes, 1, capacity_);
  bool small = isSmall(bytes);
  MutexLock lock(mutex_);
  if (!tryAddLocked(bytes, small)) return {};
  return Lease(this, bytes, small);
}

bool MemoryBudget::Lease::tryGrow(std::uint64_t bytes) {
  if (budget_ == nullptr) return false;
  {
    MutexLock lock(budget_->mutex_);
    // Growth counts under the lease's first class, even if it gets large, so that give() later
    // lowers the same counters.
    if (!budget_->tryAddLocked(bytes, small_)) return false;
  }
  // Changed outside the mutex: one lease must not be used by two threads at once.
  bytes_ += bytes;
  return true;
}

void MemoryBudget::Lease::giveBack(std::uint64_t bytes) {
  if (budget_ == nullptr) return;
  // Giving back more than is held would wrap used_ below zero.
  bytes = std::min(bytes, bytes_);
  if (bytes == 0) return;
  bytes_ -= bytes;
  budget_->give(bytes, small_);
}

void MemoryBudget::take(std::uint64_t bytes, Grant grant) {
  bytes = std::clamp<std::uint64_t>(bytes, 1, capacity_);
  bool small = isSmall(bytes);
  {
    MutexLock lock(mutex_);
    if (!tryAddLocked(bytes, small)) {
      // The grant now runs later, on whichever thread gives back enough bytes.
      waiters_.push_back({bytes, std::move(grant), now()});
      return;
    }
  }
  grant(Lease(this, bytes, small));
}

void MemoryBudget::give(std::uint64_t bytes, bool small) {
  std::vector<Waiter> granted;
  {
    MutexLock lock(mutex_);
    used_ -= bytes;
    if (small) smallUsed_ -= bytes;
    TimePoint at = now();
    std::uint64_t dueBytes = 0;  // the due head's, 0 for none (takes are at least 1 byte)
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      bool isSmallTake = isSmall(it->bytes);
      if (it != waiters_.begin() || dueBytes == 0) {
        if (passesLocked(it->bytes, isSmallTake, dueBytes)) {
          // Charged before the lock is dropped, so no other take can claim these bytes before the
          // grant runs.
          used_ += it->bytes;
          if (isSmallTake) smallUsed_ += it->bytes;
          bool wasFront = it == waiters_.begin();
          granted.push_back(std::move(*it));
          it = waiters_.erase(it);
          // The next head ages from its arrival there, so that what fits passes again.
          if (wasFront && it != waiters_.end()) it->since = std::max(it->since, at);
          continue;
        }
      }
      // A due head that does not fit keeps the room it needs for itself.
      if (it == waiters_.begin() && at - it->since >= ageing_) dueBytes = it->bytes;
      ++it;
    }
  }
  // Outside the lock: a grant may give its lease straight back.
  for (Waiter& w : granted) w.grant(Lease(this, w.bytes, isSmall(w.bytes)));
}

MemoryBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      small_(other.small_) {}

MemoryBudget::Lease& MemoryBudget::Lease::operator=(Lease&& other) noexcept {
  // Without this test a self-move would give the bytes back and still hold them.
  if (this != &other) {
    if (budget_) budget_->give(bytes_, small_);
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
    small_ = other.small_;
  }
  return *this;
}

MemoryBudget::Lease::~Lease() {
  // This may run waiters' grants on the current thread, and one that throws here ends the process.
  if (budget_) budget_->give(bytes_, small_);
}
