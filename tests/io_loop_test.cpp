// The I/O loop: every handler runs, whether it is ready, posted while the loop polls or posted
// while it sleeps; it polls or sleeps as it is told and as its spell allows; it ends when the
// context is stopped or out of work, polling or not. And how the spell of polling learns from what
// came after the last one.
#include "http/io_loop.hpp"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The long spell outlasts every test, so the loop polls for as long as mayPoll lets it; the
// short one runs out soon after each handler.
constexpr std::chrono::microseconds kLongSpell = 10s;
constexpr std::chrono::microseconds kShortSpell = 200us;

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
  std::atomic<int> asked{0};  // read by other threads while the loop runs
  std::function<bool()> mayPoll() {
    return [this] {
      ++asked;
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

// Whether thread `tid` of this process sleeps in the kernel on epoll with a timeout, as the
// reactor does between handlers; a poll waits with none, and a running thread shows no call.
bool asleepInEpoll(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long call = -1;
  std::string fd, events, most, timeout;
  if (!(in >> call >> fd >> events >> most >> timeout)) return false;  // "running"
  bool epoll = call == SYS_epoll_wait || call == SYS_epoll_pwait || call == SYS_epoll_pwait2;
  return epoll && timeout != "0x0";
}

// Waits until `done` holds, looking again and again for ten seconds at the most.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 50000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(200us);
  }
  return done();
}

// With work kept, the loop polls while mayPoll says yes (it asks again and again with no
// handler to run) and sleeps on epoll at once when it says no (having asked once); a handler
// posted from another thread then runs either way, and stop() ends the loop.
TEST_P(IoLoop, PollsOrSleepsAsMayPollSaysAndRunsHandlersFromOtherThreads) {
  asio::io_context context(1);
  auto guard = asio::make_work_guard(context);
  asio::steady_timer reactor(context);  // brings in epoll, as the server's sockets do
  const pid_t loopThread = gettid();
  std::promise<int> firstRan;  // the times mayPoll was asked before it
  std::string ran;
  std::thread poster([&] {
    asio::post(context, [&] {
      ran += "a";
      firstRan.set_value(asker.asked.load());
    });
    int before = firstRan.get_future().get();
    if (GetParam().answer) {
      EXPECT_TRUE(eventually([&] { return asker.asked.load() >= before + 3; }));
    } else {
      EXPECT_TRUE(eventually([&] { return asleepInEpoll(loopThread); }));
      EXPECT_EQ(asker.asked.load(), before + 1);
    }
    asio::post(context, [&] {
      ran += "b";
      context.stop();
    });
  });
  http::runPolling(context, kLongSpell, asker.mayPoll());
  poster.join();
  EXPECT_EQ(ran, "ab");
}

// When its spell runs out with nothing to do, a polling loop sleeps on epoll; a handler posted
// then wakes it.
TEST(IoLoopSpell, SleepsOnceTheSpellRunsOut) {
  asio::io_context context(1);
  auto guard = asio::make_work_guard(context);
  asio::steady_timer reactor(context);  // brings in epoll, as the server's sockets do
  const pid_t loopThread = gettid();
  std::promise<void> firstRan;
  std::string ran;
  std::thread poster([&] {
    asio::post(context, [&] {
      ran += "a";
      firstRan.set_value();
    });
    firstRan.get_future().wait();
    EXPECT_TRUE(eventually([&] { return asleepInEpoll(loopThread); }));
    asio::post(context, [&] {
      ran += "b";
      context.stop();
    });
  });
  http::runPolling(context, kShortSpell, [] { return true; });
  poster.join();
  EXPECT_EQ(ran, "ab");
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
