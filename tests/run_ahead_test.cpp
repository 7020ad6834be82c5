// The run-ahead queue: order, the bound, a client that goes away, a producer that throws, the
// end of production before the end of sending, and the budget of held bytes that closes the
// answer read least recently.
#include "http/run_ahead.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Records what is sent; each flush yields to the io_context `slowness` times, so the
// producer gets ahead; after `failAfter` bytes every send fails. With `taking`, writeTaking
// trades buffers as the connection's writer does, so the queue refills memory that was sent.
class Recorder final : public http::ResponseWriter {
 public:
  std::string sent, buffered;
  int slowness = 0;
  bool taking = false;
  std::size_t failAfter = SIZE_MAX;
  std::atomic<std::size_t>* made = nullptr;  // bytes the producer made so far
  std::size_t mostAhead = 0;                 // the most made and not yet sent at a flush
  bool stuck = false;                        // a client that never reads: flush never ends
  bool abandoned = false;

  void setStatus(int) override {}
  void setHeader(std::string_view, std::string_view) override {}
  void write(std::string_view bytes) override {
    if (!failed_) buffered.append(bytes);
  }
  void writeTaking(std::string& bytes) override {
    if (!taking) return ResponseWriter::writeTaking(bytes);
    if (!failed_ && buffered.empty()) buffered.swap(bytes);
    else write(bytes);
    bytes.clear();
  }
  boost::asio::awaitable<void> flush() override {
    while (stuck && !failed_)
      co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                 boost::asio::use_awaitable);
    for (int i = 0; i < slowness; ++i)
      co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                 boost::asio::use_awaitable);
    if (made) mostAhead = std::max(mostAhead, *made - sent.size());
    if (sent.size() + buffered.size() > failAfter) failed_ = true;
    if (!failed_) sent += buffered;
    // Overwritten, so that a queue which kept reading memory it gave away would show it.
    std::fill(buffered.begin(), buffered.end(), '?');
    buffered.clear();
  }
  bool failed() const override { return failed_; }
  void abandon() override {
    abandoned = true;
    failed_ = true;
  }

 private:
  bool failed_ = false;
};

// Runs the queue to its end on a private io_context.
void drive(Recorder& w, std::size_t bound, std::function<bool(http::RunAhead&)> step) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  http::RunAhead out(w, bound);
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { co_await out.run([&] { return step(out); }); },
      [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// Step i pushes `size` bytes of the value i, and the last step is `steps`.
struct Steps {
  int steps;
  std::size_t size;
  int calls = 0;
  std::atomic<std::size_t> made{0};

  bool operator()(http::RunAhead& out) {
    std::vector<std::uint8_t> bytes(size, static_cast<std::uint8_t>(calls));
    // Several pushes per step, as an encoder's 4096-byte pieces come.
    for (std::size_t at = 0; at < size; at += 1000)
      out.push(bytes.data() + at, std::min<std::size_t>(1000, size - at));
    made += size;
    return ++calls == steps;
  }
  std::string expected() const {
    std::string out;
    for (int i = 0; i < steps; ++i) out.append(size, static_cast<char>(i));
    return out;
  }
};

TEST(RunAhead, SendsEverythingInOrder) {
  for (bool taking : {false, true}) {
    for (int slowness : {0, 3}) {
      for (std::size_t size : {std::size_t{1}, std::size_t{5000}, std::size_t{100000}}) {
        Recorder w;
        w.slowness = slowness;
        w.taking = taking;
        Steps steps{20, size};
        drive(w, 1 << 20, std::ref(steps));
        EXPECT_EQ(w.sent, steps.expected()) << taking << " " << slowness << " " << size;
        EXPECT_EQ(steps.calls, 20);
      }
    }
  }
}

TEST(RunAhead, TheProducerStaysWithinTheBoundOfASlowClient) {
  Recorder w;
  w.slowness = 20;
  Steps steps{50, 10000};
  w.made = &steps.made;
  drive(w, 30000, std::ref(steps));
  EXPECT_EQ(w.sent, steps.expected());
  // The queue holds at most the bound plus the step that reached it; as much again may be in
  // the batch being sent.
  EXPECT_GT(w.mostAhead, 10000u);
  EXPECT_LE(w.mostAhead, 2 * (30000u + 10000u));
}

TEST(RunAhead, NoStepStartsAfterTheClientWentAway) {
  Recorder w;
  w.slowness = 1;
  w.failAfter = 25000;
  Steps steps{1000, 10000};
  w.made = &steps.made;
  drive(w, 20000, std::ref(steps));
  EXPECT_LE(w.sent.size(), 25000u);
  // Once a send fails, at most the steps already under way or queued up to the bound follow.
  EXPECT_LT(steps.calls, 10);
}

TEST(RunAhead, AThrowingProducerFailsTheRun) {
  Recorder w;
  int calls = 0;
  EXPECT_THROW(drive(w, 1 << 20,
                     [&](http::RunAhead& out) -> bool {
                       std::uint8_t b = 7;
                       out.push(&b, 1);
                       if (++calls == 3) throw std::runtime_error("step failed");
                       return false;
                     }),
               std::runtime_error);
  EXPECT_EQ(w.sent, std::string(3, '\7'));  // the failing step's byte too
}

TEST(RunAhead, FinishedRunsOnceAfterTheLastStepBeforeTheEnd) {
  for (std::size_t failAfter : {SIZE_MAX, std::size_t{15000}}) {
    Recorder w;
    w.slowness = 5;
    w.failAfter = failAfter;
    Steps steps{30, 10000};
    int finished = 0, callsAtFinish = -1;
    boost::asio::io_context io;
    http::RunAhead out(w, 20000);
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          co_await out.run([&] { return steps(out); },
                           [&] {
                             ++finished;
                             callsAtFinish = steps.calls;
                           });
        },
        boost::asio::detached);
    io.run();
    EXPECT_EQ(finished, 1) << failAfter;
    EXPECT_EQ(callsAtFinish, steps.calls) << "no step after finished()";
  }
}

TEST(RunAhead, TheProcessHoldsASixtyFourthOfMemoryAndAtLeast256MiB) {
  const std::uint64_t MiB = 1ull << 20;
  struct Case {
    std::uint64_t physical, capacity;
  };
  for (Case c : {Case{0, 256 * MiB}, Case{8192 * MiB, 256 * MiB}, Case{24576 * MiB, 384 * MiB}})
    EXPECT_EQ(http::AnswerBytes::processCapacity(c.physical), c.capacity) << c.physical;
}

TEST(RunAhead, HeldBytesAreCountedAndGivenBack) {
  http::AnswerBytes held(1 << 20);
  Recorder w;
  w.slowness = 3;
  Steps steps{20, 10000};
  std::uint64_t mostUsed = 0;
  boost::asio::io_context io;
  http::RunAhead out(w, held);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await out.run([&] {
          mostUsed = std::max(mostUsed, held.used());
          return steps(out);
        });
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(w.sent, steps.expected());
  EXPECT_GT(mostUsed, 0u) << "what waits for the client is counted";
  EXPECT_EQ(held.used(), 0u);
  EXPECT_EQ(held.closed(), 0u);
}

TEST(RunAhead, UnderPressureTheAnswerReadLeastRecentlyIsClosed) {
  http::AnswerBytes held(100000);
  Recorder stuck, reading, late;
  stuck.stuck = true;  // never reads: the oldest reader
  reading.slowness = 2;
  Steps first{8, 10000}, second{9, 10000}, third{3, 1000};
  boost::asio::io_context io;
  http::RunAhead a(stuck, held), b(reading, held), c(late, held);
  bool aDone = false, bDone = false;
  auto runs = [&](http::RunAhead& out, Steps& steps, bool& done) {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          co_await out.run([&] { return steps(out); });
          done = true;
        },
        boost::asio::detached);
  };
  runs(a, first, aDone);
  // The second answer starts once the first holds its 80000 bytes.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        while (held.used() < 80000)
          co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                     boost::asio::use_awaitable);
        runs(b, second, bDone);
      },
      boost::asio::detached);
  io.run();
  EXPECT_TRUE(aDone && bDone);
  EXPECT_TRUE(stuck.abandoned) << "the client that read least recently is given up";
  EXPECT_FALSE(reading.abandoned);
  EXPECT_TRUE(reading.sent == second.expected()) << reading.sent.size();
  EXPECT_GE(held.closed(), 1u);
  EXPECT_EQ(held.used(), 0u);
  // One answer larger than the whole budget closes itself and makes room for the next.
  Recorder alone;
  alone.stuck = true;
  Steps huge{20, 10000};
  bool hugeDone = false;
  http::RunAhead d(alone, held);
  io.restart();
  runs(d, huge, hugeDone);
  io.run();
  EXPECT_TRUE(hugeDone) << huge.calls << " " << alone.sent.size();
  EXPECT_TRUE(alone.abandoned);
  EXPECT_EQ(held.used(), 0u);
  bool cDone = false;
  io.restart();
  runs(c, third, cDone);
  io.run();
  EXPECT_TRUE(late.sent == third.expected()) << late.sent.size();
}

}  // namespace
