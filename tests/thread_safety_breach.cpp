// Compiled, never run: each BREACH value breaks one rule of base/thread_safety.hpp's annotations,
// and the clang build's tests expect the analysis to name it (BREACH=0 must compile cleanly).
#include <condition_variable>
#include <cstddef>

#include "base/thread_safety.hpp"

#ifndef BREACH
#define BREACH 0
#endif

class Counter {
 public:
  void add() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    ++count_;
    changed_.notify_all();
  }

  // Waits for a count, with the mutex given up while it waits and held when it tests.
  void waitFor(std::size_t count) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    while (count_ < count) lock.wait(changed_);
  }

  // Gives the mutex up for a while inside the scope and takes it again.
  std::size_t addAround() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    const std::size_t before = count_;
    lock.unlock();
    add();
    lock.lock();
    return count_ - before;
  }

  void reset() EXCLUDES(mutex_) {
    mutex_.lock();
    resetLocked();
    mutex_.unlock();
  }

#if BREACH == 1
  void addUnlocked() { ++count_; }
#elif BREACH == 2
  std::size_t peek() const { return count_; }
#elif BREACH == 3
  void resetUnlocked() { resetLocked(); }
#elif BREACH == 4
  void addTwice() {
    MutexLock lock(mutex_);
    MutexLock again(mutex_);
    ++count_;
  }
#elif BREACH == 5
  void addAfterUnlock() {
    MutexLock lock(mutex_);
    lock.unlock();
    ++count_;
  }
#elif BREACH == 6
  void keepLocked() { mutex_.lock(); }
#endif

 private:
  void resetLocked() REQUIRES(mutex_) { count_ = 0; }

  mutable Mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ GUARDED_BY(mutex_) = 0;
};

int main() {
  Counter counter;
  counter.add();
  counter.waitFor(1);
  counter.reset();
  return static_cast<int>(counter.addAround()) - 1;
}
