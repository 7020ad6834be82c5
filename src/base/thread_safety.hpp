// Capability annotations that clang's -Wthread-safety checks (a breach fails a clang build), and
// a mutex and a scoped lock that carry them: libstdc++'s std::mutex has none. Under gcc the
// annotations are empty and Mutex is a std::mutex.
//
//   mutable Mutex mutex_;
//   std::size_t held_ GUARDED_BY(mutex_) = 0;
//   void dropLocked() REQUIRES(mutex_);
//   ... { MutexLock lock(mutex_); ++held_; }
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define THREAD_ANNOTATION(x) __attribute__((x))
#else
#define THREAD_ANNOTATION(x)
#endif

// On a class: its objects are capabilities (a lock) of the named kind.
#define CAPABILITY(kind) THREAD_ANNOTATION(capability(kind))
// On a class: an object holds a capability from its construction to its destruction.
#define SCOPED_CAPABILITY THREAD_ANNOTATION(scoped_lockable)
// On a data member: read or written only while the capability is held.
#define GUARDED_BY(x) THREAD_ANNOTATION(guarded_by(x))
// On a pointer member: what it points to is read or written only while the capability is held.
#define PT_GUARDED_BY(x) THREAD_ANNOTATION(pt_guarded_by(x))
// On a function: its callers hold the capabilities (or must not hold them, EXCLUDES).
#define REQUIRES(...) THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it takes or gives up the capabilities (no argument: the object itself).
#define ACQUIRE(...) THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: it returns a reference to the capability named.
#define RETURN_CAPABILITY(x) THREAD_ANNOTATION(lock_returned(x))
// On a function: the analysis skips its body (say why beside each use).
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION(no_thread_safety_analysis)

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds the mutex for its scope; unlock() and lock() give it up and take it again inside it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

  // Waits on the condition with the mutex released, and holds it again on return; callers test
  // their guarded state in a loop around it, where the analysis sees the mutex held.
  void wait(std::condition_variable& condition) { condition.wait(lock_); }
  template <class Clock, class Duration>
  std::cv_status waitUntil(std::condition_variable& condition,
                           const std::chrono::time_point<Clock, Duration>& deadline) {
    return condition.wait_until(lock_, deadline);
  }
  template <class Rep, class Period>
  std::cv_status waitFor(std::condition_variable& condition,
                         const std::chrono::duration<Rep, Period>& timeout) {
    return condition.wait_for(lock_, timeout);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};
