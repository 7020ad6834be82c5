// The open connections and what each is doing, so that the least useful ones can be closed when
// descriptors or memory run short.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace http {

// What a connection waits for. The order is the order of reclaim: idle ones go first, then those
// with an incomplete request head, then stalled bodies; busy ones are never cut.
enum class Phase : std::uint8_t { idle, head, body, busy };

// One connection's entry: its phase and since when, written by its own thread, read by any.
class Reclaimable {
 public:
  virtual ~Reclaimable() = default;

  void enter(Phase phase) { enter(phase, std::chrono::steady_clock::now()); }
  void enter(Phase phase, std::chrono::steady_clock::time_point since) {
    since_.store(since.time_since_epoch().count(), std::memory_order_relaxed);
    phase_.store(phase, std::memory_order_release);
  }
  // Keeps the time of the phase (the first byte of a head, the last byte of a body).
  void stay(Phase phase) { phase_.store(phase, std::memory_order_release); }
  Phase phase() const { return phase_.load(std::memory_order_acquire); }
  std::chrono::steady_clock::time_point since() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(since_.load(std::memory_order_relaxed)));
  }

  // Closes the connection on its own thread unless it has become busy meanwhile (or even then,
  // with evenBusy).
  virtual void reclaim(bool evenBusy) = 0;

 private:
  std::atomic<Phase> phase_{Phase::busy};
  std::atomic<std::chrono::steady_clock::rep> since_{0};
};

class ConnectionRegistry {
 public:
  // A body counts as stalled once no byte came for this long: a transfer in progress is not.
  static constexpr std::chrono::seconds kStalledAfter{1};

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

  // Asks up to count connections to close, in reclaim order (oldest first within a phase);
  // returns how many were asked. Without bodies only idle connections and incomplete heads go.
  std::size_t reclaim(std::size_t count, bool bodies = true);

  // Closes every connection, busy or not: the end of a stop that waited long enough.
  void closeAll();

 private:
  void remove(std::list<std::weak_ptr<Reclaimable>>::iterator at);

  mutable std::mutex mutex_;
  std::list<std::weak_ptr<Reclaimable>> connections_;
};

}  // namespace http
