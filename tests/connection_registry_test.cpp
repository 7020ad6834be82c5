// The reclaim order of open connections: idle oldest first, then incomplete heads, then stalled
// bodies slowest first; busy connections and bodies still moving are never picked. Heads are
// closed oldest first for the head budget, and a last reference may go while a reclaim runs.
#include "http/connection_registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using http::ConnectionRegistry;
using http::Phase;
using Clock = std::chrono::steady_clock;

struct FakeConnection final : http::Reclaimable {
  FakeConnection(std::string n, std::vector<std::string>& log) : name(std::move(n)), log(log) {}
  void reclaim(bool evenBusy) override { log.push_back(name + (evenBusy ? "!" : "")); }
  void closeIfQuiet(bool evenFresh) override { log.push_back(name + (evenFresh ? "?" : "")); }
  std::string name;
  std::vector<std::string>& log;
};

class RegistryTest : public testing::Test {
 protected:
  // Adds a connection in phase since secondsAgo.
  void add(const std::string& name, Phase phase, int secondsAgo) {
    auto c = std::make_shared<FakeConnection>(name, reclaimed);
    if (phase == Phase::body) c->beginBody(now - std::chrono::seconds(secondsAgo));
    c->enter(phase, now - std::chrono::seconds(secondsAgo));
    entries.push_back(registry.add(c));
    connections.push_back(std::move(c));
  }

  // A body that began secondsAgo and delivered each (secondsAgo, bytes) in turn; its last byte
  // came at the last of them.
  void addBody(const std::string& name, double began,
               const std::vector<std::pair<double, std::uint64_t>>& deliveries) {
    auto c = std::make_shared<FakeConnection>(name, reclaimed);
    c->beginBody(ago(began));
    double last = began;
    for (auto [when, bytes] : deliveries) {
      c->delivered(bytes, ago(when));
      last = when;
    }
    c->enter(Phase::body, ago(last));
    entries.push_back(registry.add(c));
    connections.push_back(std::move(c));
  }

  // One byte every `step` seconds from `from` seconds ago up to `to`.
  static std::vector<std::pair<double, std::uint64_t>> trickle(double from, double to,
                                                               double step = 0.5) {
    std::vector<std::pair<double, std::uint64_t>> out;
    for (double t = from; t >= to; t -= step) out.emplace_back(t, 1);
    return out;
  }

  void addHead(const std::string& name, int secondsAgo, std::uint64_t bytes) {
    add(name, Phase::head, secondsAgo);
    connections.back()->holdHead(bytes);
  }

  Clock::time_point ago(double seconds) const {
    return now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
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

TEST_F(RegistryTest, CloseQuietAsksOnlyIdleConnectionsAndPassesOnFresh) {
  add("busy", Phase::busy, 1);
  add("stalled body", Phase::body, 50);
  add("head", Phase::head, 50);
  add("idle", Phase::idle, 1);
  add("old idle", Phase::idle, 50);
  for (bool fresh : {false, true}) {
    SCOPED_TRACE(fresh);
    reclaimed.clear();
    EXPECT_EQ(registry.closeQuiet(fresh), 2u);
    std::sort(reclaimed.begin(), reclaimed.end());
    std::string mark = fresh ? "?" : "";
    EXPECT_EQ(reclaimed, (std::vector<std::string>{"idle" + mark, "old idle" + mark}));
  }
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

TEST_F(RegistryTest, SlowBodiesCountAsStalledAndTheSlowestGoFirst) {
  // (name, began seconds ago, deliveries): each row's rate over the last window decides.
  addBody("fast", 12, {{11, 1 << 20}, {6, 1 << 20}, {0.1, 1 << 20}});
  addBody("trickle", 12, trickle(11.5, 0.2, 1.0));  // 1 B/s, below the next one's 2
  addBody("600 B/s", 12, {{11, 600}, {9, 1200}, {7, 1200}, {5, 1200}, {3, 1200}, {1, 1200}, {0.3, 420}});
  addBody("fast once, trickling since", 20, [] {
    auto d = trickle(18.5, 0.3);
    d.insert(d.begin(), {19, 1 << 20});
    return d;
  }());
  addBody("silent after a fast start", 12, {{11, 1 << 20}, {7, 1 << 20}, {3, 1 << 20}});
  addBody("young and quiet", 0.5, {});
  EXPECT_EQ(registry.reclaim(100), 4u) << "neither the fast body nor the young one";
  EXPECT_EQ(reclaimed, (std::vector<std::string>{"trickle", "fast once, trickling since",
                                                 "600 B/s", "silent after a fast start"}));
  reclaimed.clear();
  EXPECT_EQ(registry.reclaim(1), 1u);
  EXPECT_EQ(reclaimed, std::vector<std::string>{"trickle"}) << "the slowest goes first";
}

TEST_F(RegistryTest, BodyRateIsTakenOverTheLastWindow) {
  auto c = std::make_shared<FakeConnection>("c", reclaimed);
  c->beginBody(ago(30));
  c->delivered(10 << 20, ago(29));  // long ago: out of the window by now
  for (auto [when, bytes] : trickle(28.5, 0)) c->delivered(bytes, ago(when));
  http::Reclaimable::Rate r = c->bodyRate(now);
  EXPECT_LT(r.bytesPerSecond, 3.0);
  EXPECT_GE(r.over, http::Reclaimable::kRateWindow);
  EXPECT_LE(r.over, 2 * http::Reclaimable::kRateWindow);

  auto young = std::make_shared<FakeConnection>("young", reclaimed);
  young->beginBody(ago(2));
  young->delivered(4000, ago(1));
  r = young->bodyRate(now);
  EXPECT_NEAR(r.bytesPerSecond, 2000.0, 1.0) << "since it began";
}

TEST_F(RegistryTest, HeadsCloseOldestFirstUntilTheirBytesCoverTheNeed) {
  addHead("newest", 1, 1 << 20);
  addHead("oldest", 30, 1 << 20);
  addHead("holds nothing", 40, 0);
  addHead("middle", 20, 512 << 10);
  addHead("second", 25, 256 << 10);
  add("idle", Phase::idle, 50);
  add("body", Phase::body, 50);
  addHead("the one that needs room", 60, 2 << 20);
  const http::Reclaimable* except = connections.back().get();
  EXPECT_EQ(registry.reclaimHeads(1 << 20, except), 1u);
  EXPECT_EQ(reclaimed, std::vector<std::string>{"oldest"});
  reclaimed.clear();
  EXPECT_EQ(registry.reclaimHeads((1 << 20) + 1, except), 2u);
  EXPECT_EQ(reclaimed, (std::vector<std::string>{"oldest", "second"}));
  reclaimed.clear();
  EXPECT_EQ(registry.reclaimHeads(100 << 20, except), 4u);
  EXPECT_EQ(reclaimed, (std::vector<std::string>{"oldest", "second", "middle", "newest"}));
}

// A connection that, like the real one, leaves the registry when its last reference goes.
struct OwnedConnection final : http::Reclaimable {
  void reclaim(bool) override { asked.fetch_add(1, std::memory_order_relaxed); }
  void closeIfQuiet(bool) override { asked.fetch_add(1, std::memory_order_relaxed); }
  static inline std::atomic<std::uint64_t> asked{0};
  ConnectionRegistry::Entry entry;
};

TEST(RegistryRaceTest, LastReferenceDroppedWhileAReclaimRuns) {
  // Owner threads drop their connections while reclaims lock them: a reclaim may then hold the
  // last reference, and must not drop it while it holds its own lock (that deadlocks on the
  // entry's removal). The race runs on a thread of its own for a bounded number of rounds and
  // time; rounds that stop coming while it runs fail the test as a hang (on a loaded machine
  // each yield may cost a whole time slice, so the rounds are slow but keep coming).
  constexpr int kOwners = 4;
  constexpr int kRounds = 20000;
  constexpr int kBatch = 8;
  const Clock::time_point until = Clock::now() + std::chrono::seconds(5);
  std::atomic<long> rounds{0};
  ConnectionRegistry registry;
  auto race = std::async(std::launch::async, [&] {
    std::atomic<int> owning{kOwners};
    std::vector<std::thread> owners;
    for (int o = 0; o < kOwners; ++o) {
      owners.emplace_back([&, o] {
        for (int round = 0; round < kRounds && Clock::now() < until; ++round) {
          std::vector<std::shared_ptr<OwnedConnection>> batch;
          for (int i = 0; i < kBatch; ++i) {
            auto c = std::make_shared<OwnedConnection>();
            // Every phase, so that each path of the reclaim meets a dying connection.
            c->enter(static_cast<Phase>((round + i + o) % 4));
            c->beginBody(Clock::now());
            c->holdHead(1);
            c->entry = registry.add(c);
            batch.push_back(std::move(c));
          }
          rounds.fetch_add(1, std::memory_order_relaxed);
          std::this_thread::yield();
        }
        owning.fetch_sub(1);
      });
    }
    while (owning.load() > 0) {
      registry.reclaim(1000);
      registry.reclaim(1000, false);
      registry.reclaimHeads(1000, nullptr);
      registry.closeAll();
      registry.closeQuiet(true);
    }
    for (auto& t : owners) t.join();
  });
  long seen = -1;
  while (race.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    long now = rounds.load();
    if (now == seen) {
      // No round in 20 s: deadlocked threads, which cannot be joined. Report and end the process.
      std::fprintf(stderr, "FAILED: the registry deadlocked while connections went away "
                           "(%ld rounds done)\n", now);
      std::fflush(stderr);
      std::_Exit(1);
    }
    seen = now;
  }
  race.get();
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_GT(OwnedConnection::asked.load(), 0u) << "the reclaims met live connections";
}

}  // namespace
