// The reclaim order of open connections: idle oldest first, then incomplete heads, then stalled
// bodies; busy connections and bodies still moving are never picked.
#include "http/connection_registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <memory>
#include <string>
#include <vector>

namespace {

using http::ConnectionRegistry;
using http::Phase;
using Clock = std::chrono::steady_clock;

// Checks which connections the registry asks to close, and in what order, using fakes that only
// log the request. The fixture's add puts each fake into a phase dated some seconds back, so ages
// are set without waiting, and keeps both the connection and its registry entry alive. A fake
// stays in its phase after being asked, and a "!" after its name marks a call made with evenBusy
// set.
struct FakeConnection final : http::Reclaimable {
  FakeConnection(std::string n, std::vector<std::string>& log) : name(std::move(n)), log(log) {}
  void reclaim(bool evenBusy) override { log.push_back(name + (evenBusy ? "!" : "")); }
  std::string name;
  std::vector<std::string>& log;
};

class RegistryTest : public testing::Test {
 protected:
  // Adds a connection in phase since secondsAgo.
  void add(const std::string& name, Phase phase, int secondsAgo) {
    auto c = std::make_shared<FakeConnection>(name, reclaimed);
    c->enter(phase, now - std::chrono::seconds(secondsAgo));
    entries.push_back(registry.add(c));
    connections.push_back(std::move(c));
  }

  Clock::time_point now = Clock::now();
  // Members are destroyed in reverse order: the entries go before the registry they belong to, and
  // the fakes before this log, which they hold by reference.
  std::vector<std::string> reclaimed;
  ConnectionRegistry registry;
  std::vector<std::shared_ptr<FakeConnection>> connections;
  std::vector<ConnectionRegistry::Entry> entries;
};

TEST_F(RegistryTest, PicksIdleThenHeadsThenStalledBodiesOldestFirst) {
  add("busy", Phase::busy, 100);
  add("moving body", Phase::body, 0);
  add("stalled body", Phase::body, 50);
  add("old head", Phase::head, 90);
  add("new head", Phase::head, 10);
  add("new idle", Phase::idle, 1);
  add("old idle", Phase::idle, 20);
  EXPECT_EQ(registry.reclaim(2), 2u);
  EXPECT_EQ(reclaimed, (std::vector<std::string>{"old idle", "new idle"}));
  reclaimed.clear();
  // The two idle fakes are picked again because being asked changed neither their phase nor their
  // registration.
  EXPECT_EQ(registry.reclaim(100), 5u) << "neither the busy one nor the moving body";
  EXPECT_EQ(reclaimed, (std::vector<std::string>{"old idle", "new idle", "old head", "new head",
                                                 "stalled body"}));
}

TEST_F(RegistryTest, WithoutBodiesOnlyIdleAndHeads) {
  add("stalled body", Phase::body, 50);
  add("head", Phase::head, 5);
  add("idle", Phase::idle, 5);
  registry.reclaim(100, false);
  EXPECT_EQ(reclaimed, (std::vector<std::string>{"idle", "head"}));
}

TEST_F(RegistryTest, CloseAllReachesBusyConnectionsToo) {
  add("busy", Phase::busy, 1);
  add("idle", Phase::idle, 1);
  registry.closeAll();
  // Sorting keeps the test independent of the order in which closeAll visits connections.
  std::sort(reclaimed.begin(), reclaimed.end());
  EXPECT_EQ(reclaimed, (std::vector<std::string>{"busy!", "idle!"}));
}

TEST_F(RegistryTest, EntriesAndGoneConnectionsLeaveTheRegistry) {
  add("a", Phase::idle, 1);
  add("b", Phase::idle, 2);
  EXPECT_EQ(registry.size(), 2u);
  // The fixture holds the only owning pointer, so this destroys "b" while its entry still exists.
  connections[1].reset();  // gone, its entry not yet: never asked
  EXPECT_EQ(registry.reclaim(10), 1u);
  EXPECT_EQ(reclaimed, std::vector<std::string>{"a"});
  entries.pop_back();
  EXPECT_EQ(registry.size(), 1u);
  ConnectionRegistry::Entry moved = std::move(entries[0]);
  entries.clear();
  EXPECT_EQ(registry.size(), 1u) << "a moved-from entry removes nothing";
  // Assigning an empty entry over the live one drops its registration, just as destroying it does.
  moved = ConnectionRegistry::Entry();
  EXPECT_EQ(registry.size(), 0u);
}

}  // namespace
