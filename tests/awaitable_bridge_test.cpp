// Tests of the callback-to-coroutine bridge: the value arrives, the coroutine resumes on its own
// thread whichever thread called back, and an io_context's end waits for posts under way.
// clang-format off
#include "base/awaitable.hpp"

// clang-format on
#include "base/awaitable_bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;

// Where the callback is called: inside start, or later on a thread of its own.
enum class Caller { insideStart, otherThread };

// Calls f now or on a new thread; the threads are joined by the owner.
struct CallbackRunner {
  Caller caller;
  std::vector<std::thread> threads;

  template <class F>
  void run(F f) {
    if (caller == Caller::insideStart)
      f();
    else
      threads.emplace_back(std::move(f));
  }
  ~CallbackRunner() {
    for (auto& t : threads) t.join();
  }
};

// Runs a coroutine to its end on a private io_context run by this thread.
template <class Body>
void runOnContext(Body body) {
  asio::io_context io;
  asio::co_spawn(io, body, asio::detached);
  io.run();
}

class AwaitCallbackTest : public ::testing::TestWithParam<Caller> {};

TEST_P(AwaitCallbackTest, AValueArrivesOnTheCoroutinesThread) {
  CallbackRunner runner{GetParam(), {}};
  std::optional<int> got;
  std::thread::id resumedOn;
  runOnContext([&]() -> asio::awaitable<void> {
    got = co_await awaitCallback<int>([&](auto done) { runner.run([done] { done(42); }); });
    resumedOn = std::this_thread::get_id();
  });
  EXPECT_EQ(got, 42);
  EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

TEST_P(AwaitCallbackTest, NoValueResumesOnTheCoroutinesThread) {
  CallbackRunner runner{GetParam(), {}};
  bool resumed = false;
  std::thread::id resumedOn;
  runOnContext([&]() -> asio::awaitable<void> {
    co_await awaitCallback([&](auto done) { runner.run([done] { done(); }); });
    resumed = true;
    resumedOn = std::this_thread::get_id();
  });
  EXPECT_TRUE(resumed);
  EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

TEST_P(AwaitCallbackTest, AMoveOnlyValueIsHandedOverWhole) {
  CallbackRunner runner{GetParam(), {}};
  std::unique_ptr<std::string> got;
  runOnContext([&]() -> asio::awaitable<void> {
    got = co_await awaitCallback<std::unique_ptr<std::string>>([&](auto done) {
      // Held in a std::function, as the budget and the line writer hold their callbacks.
      std::function<void(std::unique_ptr<std::string>)> callback = done;
      runner.run([callback] { callback(std::make_unique<std::string>("lease")); });
    });
  });
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, "lease");
}

TEST_P(AwaitCallbackTest, AnExceptionPointerIsAValueNotAThrow) {
  CallbackRunner runner{GetParam(), {}};
  std::exception_ptr got;
  bool threw = false;
  runOnContext([&]() -> asio::awaitable<void> {
    try {
      got = co_await awaitCallback<std::exception_ptr>([&](auto done) {
        runner.run([done] { done(std::make_exception_ptr(std::runtime_error("failed"))); });
      });
    } catch (...) {
      threw = true;
    }
  });
  EXPECT_FALSE(threw);
  ASSERT_TRUE(got);
  EXPECT_THROW(std::rethrow_exception(got), std::runtime_error);
}

INSTANTIATE_TEST_SUITE_P(Callers, AwaitCallbackTest,
                         ::testing::Values(Caller::insideStart, Caller::otherThread),
                         [](const auto& info) {
                           return info.param == Caller::insideStart ? "insideStart" : "otherThread";
                         });

TEST(ForeignPosts, TheContextsEndWaitsForAPostUnderWay) {
  auto io = std::make_unique<asio::io_context>();
  ForeignPoster poster(io->get_executor());
  std::promise<void> holding;
  std::atomic<bool> left{false};
  std::thread other([&] {
    ForeignPosts::Ticket ticket = poster.hold();
    holding.set_value();
    // Long enough that an end which did not wait would be over before the ticket goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = true;
  });
  holding.get_future().wait();
  io.reset();
  EXPECT_TRUE(left.load()) << "the context ended while a post was under way";
  other.join();
}

TEST(ForeignPosts, TicketsCountWhileHeldAndMoved) {
  asio::io_context io;
  ForeignPoster poster(io.get_executor());
  ForeignPosts& posts = ForeignPosts::of(io.get_executor());
  EXPECT_EQ(posts.underWay(), 0u);
  {
    ForeignPosts::Ticket a = poster.hold();
    ForeignPosts::Ticket b = poster.hold();
    EXPECT_EQ(posts.underWay(), 2u);
    ForeignPosts::Ticket c = std::move(a);
    EXPECT_EQ(posts.underWay(), 2u);
    b = std::move(c);
    EXPECT_EQ(posts.underWay(), 1u);
  }
  EXPECT_EQ(posts.underWay(), 0u);
  bool ran = false;
  poster.post([&] { ran = true; });
  EXPECT_EQ(posts.underWay(), 0u);
  io.run();
  EXPECT_TRUE(ran);
}

}  // namespace
