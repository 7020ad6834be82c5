// Registration, body rates and the reclaim order of open connections.
#include "http/connection_registry.hpp"

#include <algorithm>
#include <utility>

#include "http/limits.hpp"

namespace http {

// Each connection's owner thread publishes its phase, time and byte counts in atomics, so other
// threads can rank connections without stopping it. The registry holds weak pointers in a list,
// and an Entry erases its own node when destroyed. The closing methods take strong references
// through alive(), which holds the mutex only while copying, then call reclaim() or closeIfQuiet()
// with no lock held. The counts they return are of connections asked, not closed, as one may have
// moved on meanwhile.
void Reclaimable::beginBody(Clock::time_point now) {
  Rep t = now.time_since_epoch().count();
  bodyBytes_.store(0, std::memory_order_relaxed);
  // Both marks start together, so the rate covers the whole body until delivered() shifts the
  // marks a second time.
  olderTime_.store(t, std::memory_order_relaxed);
  olderBytes_.store(0, std::memory_order_relaxed);
  newerTime_.store(t, std::memory_order_relaxed);
  newerBytes_.store(0, std::memory_order_relaxed);
}

void Reclaimable::delivered(std::uint64_t bytes, Clock::time_point now) {
  std::uint64_t total = bodyBytes_.load(std::memory_order_relaxed) + bytes;
  bodyBytes_.store(total, std::memory_order_relaxed);
  // With a window of 10 s, a start at 0 and deliveries at 4, 10 and 21, the marks become (0, 10)
  // and then (10, 21). Silence shifts nothing, so the span grows and the rate falls.
  if (now - at(newerTime_) < kRateWindow) return;
  // The newer mark is a window old: it becomes the older, and now the newer.
  olderTime_.store(newerTime_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  olderBytes_.store(newerBytes_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  newerTime_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  newerBytes_.store(total, std::memory_order_relaxed);
}

Reclaimable::Rate Reclaimable::bodyRate(Clock::time_point now) const {
  // Read without a lock while the owner writes: a mix of two updates only skews one guess.
  std::uint64_t total = bodyBytes_.load(std::memory_order_relaxed);
  std::uint64_t from = olderBytes_.load(std::memory_order_relaxed);
  Clock::duration over = now - at(olderTime_);
  if (over <= Clock::duration::zero()) return {0, Clock::duration::zero()};
  double seconds = std::chrono::duration<double>(over).count();
  // beginBody() clears the total first, so a reader may pair a total of 0 with an old mark of
  // 5000; the unsigned difference would wrap to a huge rate.
  return {total > from ? static_cast<double>(total - from) / seconds : 0.0, over};
}

ConnectionRegistry::Entry::Entry(Entry&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), at_(other.at_) {}

ConnectionRegistry::Entry& ConnectionRegistry::Entry::operator=(Entry&& other) noexcept {
  // Without this test a self-move would erase the node and keep its dead iterator for a second
  // erase.
  if (this != &other) {
    if (registry_) registry_->remove(at_);
    registry_ = std::exchange(other.registry_, nullptr);
    at_ = other.at_;
  }
  return *this;
}

ConnectionRegistry::Entry::~Entry() {
  if (registry_) registry_->remove(at_);
}

ConnectionRegistry::Entry ConnectionRegistry::add(std::weak_ptr<Reclaimable> connection) {
  Entry entry;
  MutexLock lock(mutex_);
  entry.at_ = connections_.insert(connections_.end(), std::move(connection));
  // Set only after the insert: if that throws, the entry's destructor finds null and removes
  // nothing.
  entry.registry_ = this;
  return entry;
}

void ConnectionRegistry::remove(std::list<std::weak_ptr<Reclaimable>>::iterator at) {
  MutexLock lock(mutex_);
  connections_.erase(at);
}

std::size_t ConnectionRegistry::size() const {
  MutexLock lock(mutex_);
  return connections_.size();
}

std::vector<std::shared_ptr<Reclaimable>> ConnectionRegistry::alive() const {
  std::vector<std::shared_ptr<Reclaimable>> all;
  MutexLock lock(mutex_);
  all.reserve(connections_.size());
  for (const auto& weak : connections_)
    if (auto connection = weak.lock()) all.push_back(std::move(connection));
  return all;
}

std::size_t ConnectionRegistry::reclaim(std::size_t count, bool bodies) {
  struct Candidate {
    Phase phase;
    Reclaimable::Clock::time_point since;
    double rate;  // bodies only
    Reclaimable* connection;
  };
  // These references keep the raw pointers in candidates valid until the last reclaim() call.
  const std::vector<std::shared_ptr<Reclaimable>> all = alive();
  std::vector<Candidate> candidates;
  const auto now = Reclaimable::Clock::now();
  for (const auto& connection : all) {
    // Phase before time: enter() stores the time first and releases the phase, so the time read
    // next is never older than the phase seen.
    Phase phase = connection->phase();
    auto since = connection->since();
    if (phase == Phase::busy) continue;
    double rate = 0;
    if (phase == Phase::body) {
      if (!bodies) continue;
      Reclaimable::Rate r = connection->bodyRate(now);
      bool silent = since <= now - kStalledAfter;
      bool slow = r.over >= kStalledAfter && r.bytesPerSecond < kMinBodyRate;
      if (!silent && !slow) continue;
      rate = r.bytesPerSecond;
    }
    candidates.push_back({phase, since, rate, connection.get()});
  }
  // Asking for 5 with 3 candidates must give 3, or the sort's middle iterator would pass the end.
  count = std::min(count, candidates.size());
  std::partial_sort(candidates.begin(), candidates.begin() + count, candidates.end(),
                    [](const Candidate& a, const Candidate& b) {
                      if (a.phase != b.phase) return a.phase < b.phase;
                      if (a.phase == Phase::body && a.rate != b.rate) return a.rate < b.rate;
                      return a.since < b.since;
                    });
  for (std::size_t i = 0; i < count; ++i) candidates[i].connection->reclaim(false);
  return count;
}

std::size_t ConnectionRegistry::reclaimHeads(std::uint64_t bytes, const Reclaimable* except) {
  const std::vector<std::shared_ptr<Reclaimable>> all = alive();
  // The times are read once: a comparison must not see them change while sorting.
  std::vector<std::pair<Reclaimable::Clock::time_point, Reclaimable*>> heads;
  for (const auto& connection : all) {
    if (connection.get() != except && connection->phase() == Phase::head &&
        connection->headBytes() > 0)
      heads.emplace_back(connection->since(), connection.get());
  }
  std::sort(heads.begin(), heads.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::uint64_t asked = 0;
  std::size_t count = 0;
  for (const auto& [since, head] : heads) {
    if (asked >= bytes) break;
    // To free 100 bytes from heads of 60, 30 and 40, all three are asked, since 90 is still short.
    asked += head->headBytes();
    head->reclaim(false);
    ++count;
  }
  return count;
}

std::size_t ConnectionRegistry::closeQuiet(bool evenFresh) {
  std::size_t count = 0;
  for (auto& connection : alive()) {
    if (connection->phase() != Phase::idle) continue;
    connection->closeIfQuiet(evenFresh);
    ++count;
  }
  return count;
}

void ConnectionRegistry::closeAll() {
  for (auto& connection : alive()) connection->reclaim(true);
}

}  // namespace http
