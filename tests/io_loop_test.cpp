// The I/O loop: every handler runs, whether it is ready, posted while the loop polls or posted
// while it sleeps; it ends when the context is stopped or out of work, polling or not. And how
// the spell of polling learns from what came after the last one.
#include "http/io_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The spell is long next to the waits below, so a handler posted during one finds the loop
// polling; a pause longer than the spell finds it asleep.
constexpr std::chrono::microseconds kLongSpell = 10s;
constexpr std::chrono::microseconds kShortSpell = 200us;
constexpr auto kPastShortSpell = 20ms;

struct Case {
  const char* name;
  bool answer;  // what mayPoll says
};

// mayPoll with the case's answer, counting the times it is asked once `ended` is set: a loop
// that keeps polling a stopped context would be asked again and again until its spell ran out.
struct Asker {
  bool answer;
  bool ended = false;
  int askedAfterEnd = 0;
  std::function<bool()> mayPoll() {
    return [this] {
      if (ended) ++askedAfterEnd;
      return answer;
    };
  }
};

class IoLoop : public testing::TestWithParam<Case> {
 protected:
  Asker asker{GetParam().answer};
};

// Handlers ready at the start, and those they post in turn, run in order; then the context is
// out of work and the loop returns.
TEST_P(IoLoop, RunsChainedHandlersAndEndsOutOfWork) {
  asio::io_context context(1);
  std::string ran;
  asio::post(context, [&] {
    ran += "a";
    asio::post(context, [&] {
      ran += "c";
      asio::post(context, [&] {
        ran += "d";
        asker.ended = true;
      });
    });
  });
  asio::post(context, [&] { ran += "b"; });
  http::runPolling(context, kLongSpell, asker.mayPoll());
  EXPECT_EQ(ran, "abcd");
  EXPECT_TRUE(context.stopped());
  EXPECT_LE(asker.askedAfterEnd, 1);
}

// With work kept, a handler posted from another thread runs whether the loop polls (right
// after the first handler) or sleeps (after a pause past the spell); stop() ends the loop.
TEST_P(IoLoop, RunsHandlersFromOtherThreadsAndEndsOnStop) {
  asio::io_context context(1);
  auto guard = asio::make_work_guard(context);
  std::promise<void> firstRan;
  std::string ran;
  std::thread poster([&] {
    asio::post(context, [&] {
      ran += "a";
      firstRan.set_value();
    });
    firstRan.get_future().wait();
    asio::post(context, [&] { ran += "b"; });  // while polling, when mayPoll allows it
    std::this_thread::sleep_for(kPastShortSpell);
    asio::post(context, [&] {
      ran += "c";
      context.stop();
    });
  });
  http::runPolling(context, kShortSpell, asker.mayPoll());
  poster.join();
  EXPECT_EQ(ran, "abc");
}

// A handler that stops the context ends the loop within its spell, though work is kept and more
// handlers are ready.
TEST_P(IoLoop, StopInsideTheSpellEndsTheLoop) {
  asio::io_context context(1);
  auto guard = asio::make_work_guard(context);
  std::string ran;
  asio::post(context, [&] { ran += "a"; });
  asio::post(context, [&] {
    ran += "b";
    context.stop();
    asker.ended = true;
  });
  asio::post(context, [&] { ran += "c"; });
  http::runPolling(context, kLongSpell, asker.mayPoll());
  EXPECT_EQ(ran, "ab");
  EXPECT_TRUE(context.stopped());
  EXPECT_LE(asker.askedAfterEnd, 1);
}

INSTANTIATE_TEST_SUITE_P(MayPoll, IoLoop,
                         testing::Values(Case{"polling", true}, Case{"sleeping", false}),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// The loop asks mayPoll between handlers, so that a caller can keep it off busy cores.
TEST(IoLoopAsks, MayPollAfterHandlers) {
  asio::io_context context(1);
  int asked = 0;
  asio::post(context, [] {});
  http::runPolling(context, kLongSpell, [&] {
    ++asked;
    return false;
  });
  EXPECT_GE(asked, 1);
}

// What spells that found nothing make of the next one, given how long after each began the next
// handler came; the longest is 1000 us.
struct SpellCase {
  const char* name;
  std::vector<long> waits;  // microseconds
  long expected;            // microseconds
};

class Spell : public testing::TestWithParam<SpellCase> {};

TEST_P(Spell, FollowsWhenTheNextHandlerCame) {
  http::PollSpell spell(1000us);
  for (long wait : GetParam().waits) spell.waited(std::chrono::microseconds(wait));
  EXPECT_EQ(spell.now().count(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    PollSpell, Spell,
    testing::Values(SpellCase{"StartsAtTheLongest", {}, 1000},
                    SpellCase{"HalvesWhenTheNextCameLater", {5000, 1001}, 250},
                    // 1000 / 2^7 = 7.8 is below the shortest: no polling at all.
                    SpellCase{"EndsAtNone", {2000, 2000, 2000, 2000, 2000, 2000, 2000}, 0},
                    SpellCase{"StaysAtNoneWhileEventsAreSpreadOut",
                              {2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000, 3000}, 0},
                    SpellCase{"RestartsFromTheShortestWhenTheNextCameSoon",
                              {2000, 2000, 2000, 2000, 2000, 2000, 2000, 40}, 10},
                    SpellCase{"DoublesUpToTheLongest", {2000, 2000, 40, 300, 1000}, 1000},
                    SpellCase{"StopsGrowingAtTheLongest", {40, 40}, 1000}),
    [](const testing::TestParamInfo<SpellCase>& info) { return info.param.name; });

// A longest spell below the shortest step stays what it was given.
TEST(PollSpellLimits, NeverPassesTheLongest) {
  http::PollSpell spell(5us);
  spell.waited(1us);
  EXPECT_EQ(spell.now().count(), 5);
  spell.waited(6us);
  EXPECT_EQ(spell.now().count(), 0);
  spell.waited(1us);
  EXPECT_EQ(spell.now().count(), 5);
}

}  // namespace
