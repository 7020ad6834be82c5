// Registration and the reclaim order of open connections.
#include "http/connection_registry.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace http {

// Keeps a list of weak references to connections and picks which to close when room is needed. An
// Entry holds its list position and erases it when destroyed; a move clears the source's
// registry_, so a node is erased once. One mutex guards the list, and the closing calls run after
// it is released.
ConnectionRegistry::Entry::Entry(Entry&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), at_(other.at_) {}

ConnectionRegistry::Entry& ConnectionRegistry::Entry::operator=(Entry&& other) noexcept {
  if (this != &other) {
    // Drops the registration held so far, or its node would stay listed with no entry to erase it.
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
  std::lock_guard lock(mutex_);
  entry.at_ = connections_.insert(connections_.end(), std::move(connection));
  // Set last: if the insert throws, the entry's destructor finds no registry and erases nothing.
  entry.registry_ = this;
  return entry;
}

void ConnectionRegistry::remove(std::list<std::weak_ptr<Reclaimable>>::iterator at) {
  std::lock_guard lock(mutex_);
  connections_.erase(at);
}

std::size_t ConnectionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

std::size_t ConnectionRegistry::reclaim(std::size_t count, bool bodies) {
  struct Candidate {
    Phase phase;
    std::chrono::steady_clock::time_point since;
    std::shared_ptr<Reclaimable> connection;
  };
  std::vector<Candidate> candidates;
  auto stalledBefore = std::chrono::steady_clock::now() - kStalledAfter;
  {
    std::lock_guard lock(mutex_);
    for (const auto& weak : connections_) {
      auto connection = weak.lock();
      if (!connection) continue;
      Phase phase = connection->phase();
      auto since = connection->since();
      if (phase == Phase::busy) continue;
      // With bodies allowed, one whose time is 0.4 s ago is spared, one at 3 s is a candidate.
      if (phase == Phase::body && (!bodies || since > stalledBefore)) continue;
      candidates.push_back({phase, since, std::move(connection)});
    }
  }
  // Keeps begin() + count in range: asking for 16 with 3 candidates takes 3.
  count = std::min(count, candidates.size());
  std::partial_sort(candidates.begin(), candidates.begin() + count, candidates.end(),
                    [](const Candidate& a, const Candidate& b) {
                      return a.phase != b.phase ? a.phase < b.phase : a.since < b.since;
                    });
  // Outside the lock: a connection's last reference may go here, and its entry with it.
  for (std::size_t i = 0; i < count; ++i) candidates[i].connection->reclaim(false);
  return count;
}

void ConnectionRegistry::closeAll() {
  std::vector<std::shared_ptr<Reclaimable>> all;
  {
    std::lock_guard lock(mutex_);
    for (const auto& weak : connections_)
      if (auto connection = weak.lock()) all.push_back(std::move(connection));
  }
  // Runs unlocked: dropping a last reference destroys its Entry, whose remove() locks the same
  // mutex.
  for (auto& connection : all) connection->reclaim(true);
}

}  // namespace http
