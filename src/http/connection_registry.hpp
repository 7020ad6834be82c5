// The open connections and what each is doing, so that the least useful ones can be closed when
// descriptors or memory run short.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "base/thread_safety.hpp"
#include "http/limits.hpp"

namespace http {

// What a connection waits for. The order is the order of reclaim: idle ones go first, then those
// with an incomplete request head, then stalled bodies; busy ones are never cut.
enum class Phase : std::uint8_t { idle, head, body, busy };

// One connection's entry: its phase and since when, written by its own thread, read by any.
class Reclaimable {
 public:
  using Clock = std::chrono::steady_clock;

  // The stall rule's bounds; http/limits.hpp gives their reasons.
  static constexpr std::chrono::seconds kRateWindow = http::kRateWindow;

  virtual ~Reclaimable() = default;

  void enter(Phase phase) { enter(phase, Clock::now()); }
  void enter(Phase phase, Clock::time_point since) {
    since_.store(since.time_since_epoch().count(), std::memory_order_relaxed);
    phase_.store(phase, std::memory_order_release);
  }
  // Keeps the time of the phase (the first byte of a head, the last byte of a body).
  void stay(Phase phase) { phase_.store(phase, std::memory_order_release); }
  Phase phase() const { return phase_.load(std::memory_order_acquire); }
  Clock::time_point since() const { return at(since_); }

  // A body starts (nothing of it delivered yet), and then delivers bytes: owner thread only.
  void beginBody(Clock::time_point now);
  void delivered(std::uint64_t bytes, Clock::time_point now);
  // Bytes a second the body delivered over the last window (since it began, when younger), and
  // how long that span is; any thread.
  struct Rate {
    double bytesPerSecond;
    Clock::duration over;
  };
  Rate bodyRate(Clock::time_point now) const;

  // Bytes of the head budget this connection's incomplete head holds: owner writes, any reads.
  void holdHead(std::uint64_t bytes) { headBytes_.store(bytes, std::memory_order_relaxed); }
  std::uint64_t headBytes() const { return headBytes_.load(std::memory_order_relaxed); }

  // Closes the connection on its own thread unless it has moved on meanwhile, to another phase
  // or a later time in its phase (or even then, with evenBusy).
  virtual void reclaim(bool evenBusy) = 0;
  // For a stop: closes the connection on its own thread if it is still idle with no byte of a
  // next request waiting to be read; one that has not had a request yet only with evenFresh.
  virtual void closeIfQuiet(bool evenFresh) = 0;

 private:
  using Rep = Clock::rep;
  static Clock::time_point at(const std::atomic<Rep>& t) {
    return Clock::time_point(Clock::duration(t.load(std::memory_order_relaxed)));
  }

  std::atomic<Phase> phase_{Phase::busy};
  std::atomic<Rep> since_{0};
  std::atomic<std::uint64_t> headBytes_{0};
  // The body's bytes so far and two marks of (time, bytes so far), the older one between one
  // and two windows back once the body is that old: the rate is taken from the older.
  std::atomic<std::uint64_t> bodyBytes_{0};
  std::atomic<Rep> olderTime_{0};
  std::atomic<std::uint64_t> olderBytes_{0};
  std::atomic<Rep> newerTime_{0};
  std::atomic<std::uint64_t> newerBytes_{0};
};

class ConnectionRegistry {
 public:
  // The stall rule's bounds; http/limits.hpp gives their reasons.
  static constexpr std::chrono::seconds kStalledAfter = http::kStalledAfter;
  static constexpr double kMinBodyRate = http::kMinBodyRate;

  class Entry {
   public:
    Entry() = default;
    Entry(Entry&& other) noexcept;
    Entry& operator=(Entry&& other) noexcept;
    ~Entry();

   private:
    friend class ConnectionRegistry;
    ConnectionRegistry* registry_ = nullptr;
    std::list<std::weak_ptr<Reclaimable>>::iterator at_;
  };

  // Registered until the entry is destroyed.
  Entry add(std::weak_ptr<Reclaimable> connection);

  std::size_t size() const;

  // Asks up to count connections to close, in reclaim order (oldest first within idle ones and
  // heads, slowest first among stalled bodies); returns how many were asked. Without bodies
  // only idle connections and incomplete heads go.
  std::size_t reclaim(std::size_t count, bool bodies = true);

  // Asks the incomplete heads to close, oldest first, until those asked hold at least bytes of
  // the head budget; never `except` (the head that needs the room). Returns how many were asked.
  std::size_t reclaimHeads(std::uint64_t bytes, const Reclaimable* except);

  // Asks every idle connection to close if no request waits on it (closeIfQuiet); returns how
  // many were asked. Heads begun, bodies and busy connections are left to finish.
  std::size_t closeQuiet(bool evenFresh);

  // Closes every connection, busy or not: the end of a stop that waited long enough.
  void closeAll();

 private:
  // Never under mutex_: a connection's last reference may be dropped while it is held.
  void remove(std::list<std::weak_ptr<Reclaimable>>::iterator at) EXCLUDES(mutex_);
  // Every connection still alive. The references are dropped by the caller, outside the lock:
  // a connection's last one may go there, and its entry with it.
  std::vector<std::shared_ptr<Reclaimable>> alive() const EXCLUDES(mutex_);

  mutable Mutex mutex_;
  std::list<std::weak_ptr<Reclaimable>> connections_ GUARDED_BY(mutex_);
};

}  // namespace http
