// The line writer over pipes of the test's own: each stream's order, flush, waiting for a line,
// many threads, the byte bound with its dropped count, stalls, write failures.
#include "base/line_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"

namespace {

using namespace std::chrono_literals;

// Long enough for a loaded machine; only a broken writer ever waits this long.
constexpr auto kPatience = 20s;

struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = UniqueFd(fds[0]);
    write = UniqueFd(fds[1]);
  }
};

// Reads a descriptor to its end on a thread of its own, from start() on.
class Drain {
 public:
  explicit Drain(int fd) : fd_(fd) {}
  ~Drain() { join(); }
  void start() {
    if (started_) return;
    started_ = true;
    thread_ = std::thread([this] {
      char buffer[4096];
      for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) text_.append(buffer, n);
    });
  }
  // Once the write end is closed.
  const std::string& text() {
    join();
    return text_;
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  int fd_;
  bool started_ = false;
  std::string text_;
  std::thread thread_;
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

LineWriter::Options withBound(std::size_t bytes) {
  return {bytes, [](Stream stream, std::uint64_t n) {
            return std::string(stream == Stream::out ? "out" : "err") + " dropped " +
                   std::to_string(n) + "\n";
          }};
}

// Two pipes, read as they fill unless told otherwise, and a writer over them.
struct Streams {
  Pipe out, err;
  Drain outText{out.read.get()}, errText{err.read.get()};
  std::unique_ptr<LineWriter> writer;

  explicit Streams(std::size_t bound = kLineQueueBytes, bool readOut = true) {
    // Unread, one page of pipe fills after a few lines, so a stall needs little data. (Read, it
    // keeps its full size: a one-page pipe polls full until the reader has taken every byte.)
    if (readOut)
      outText.start();
    else
      ::fcntl(out.write.get(), F_SETPIPE_SZ, 4096);
    errText.start();
    writer = std::make_unique<LineWriter>(out.write.get(), err.write.get(), withBound(bound));
  }
  // A test that failed midway may leave standard output unread: read it, or the writer never ends.
  ~Streams() {
    outText.start();
    finish();
  }
  // Ends the writer (everything queued written) and the pipes' write ends; the readers then see
  // the end.
  void finish() {
    writer.reset();
    out.write.close();
    err.write.close();
  }
};

TEST(LineWriter, EachStreamKeepsTheOrderLinesWereQueuedIn) {
  Streams s;
  std::vector<std::string> wantOut, wantErr;
  for (int i = 0; i < 3000; ++i) {
    // Runs of different lengths on each stream, so batches and chunks cut in many places.
    std::string line = "line " + std::to_string(i) + std::string(i % 97, 'x');
    bool toOut = (i / (1 + i % 5)) % 2 == 0;
    (toOut ? wantOut : wantErr).push_back(line);
    EXPECT_NE(s.writer->queue(toOut ? Stream::out : Stream::err, line + "\n"), 0u);
  }
  s.finish();
  EXPECT_EQ(linesOf(s.outText.text()), wantOut);
  EXPECT_EQ(linesOf(s.errText.text()), wantErr);
}

TEST(LineWriter, LinesAreNumberedPerStream) {
  Streams s;
  EXPECT_EQ(s.writer->queue(Stream::out, "a\n"), 1u);
  EXPECT_EQ(s.writer->queue(Stream::err, "b\n"), 1u);
  EXPECT_EQ(s.writer->queue(Stream::out, "c\n"), 2u);
  EXPECT_EQ(s.writer->counts(Stream::out).queued, 2u);
  EXPECT_EQ(s.writer->counts(Stream::err).queued, 1u);
}

TEST(LineWriter, FlushReturnsOnceEveryQueuedLineIsWritten) {
  Streams s;
  for (int round = 1; round <= 3; ++round) {
    for (int i = 0; i < 500; ++i) {
      s.writer->queue(Stream::out, "o\n");
      s.writer->queue(Stream::err, "e\n");
    }
    EXPECT_TRUE(s.writer->flush(kPatience));
    EXPECT_EQ(s.writer->counts(Stream::out).written, 500u * round);
    EXPECT_EQ(s.writer->counts(Stream::err).written, 500u * round);
  }
}

TEST(LineWriter, WaitingOnALineAlreadyWrittenCallsBackAtOnce) {
  Streams s;
  std::uint64_t line = s.writer->queue(Stream::out, "x\n");
  ASSERT_TRUE(s.writer->flush(kPatience));
  std::thread::id calledOn;
  s.writer->whenWritten(Stream::out, line, [&] { calledOn = std::this_thread::get_id(); });
  EXPECT_EQ(calledOn, std::this_thread::get_id()) << "called at once, on the caller's thread";

  // Line 0 is a dropped line or none: nothing to wait for.
  bool called = false;
  s.writer->whenWritten(Stream::out, 0, [&] { called = true; });
  EXPECT_TRUE(called);
}

TEST(LineWriter, WaitingOnALineStillToComeCallsBackWhenItIsWritten) {
  Streams s;
  for (int i = 0; i < 3; ++i) s.writer->queue(Stream::out, "early\n");
  ASSERT_TRUE(s.writer->flush(kPatience));
  auto called = std::make_shared<std::promise<std::uint64_t>>();
  std::future<std::uint64_t> writtenThen = called->get_future();
  LineWriter* writer = s.writer.get();
  s.writer->whenWritten(
      Stream::out, 5, [called, writer] { called->set_value(writer->counts(Stream::out).written); });
  s.writer->queue(Stream::out, "fourth\n");
  ASSERT_TRUE(s.writer->flush(kPatience));
  // Other lines, on the other stream too, do not count.
  s.writer->queue(Stream::err, "elsewhere\n");
  ASSERT_TRUE(s.writer->flush(kPatience));
  EXPECT_EQ(writtenThen.wait_for(0s), std::future_status::timeout) << "called before line 5";
  s.writer->queue(Stream::out, "fifth\n");
  ASSERT_EQ(writtenThen.wait_for(kPatience), std::future_status::ready);
  EXPECT_GE(writtenThen.get(), 5u);
}

TEST(LineWriter, ManyThreadsLoseNoLine) {
  constexpr int kThreads = 8, kLines = 2000;
  Streams s;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&s, t] {
      for (int i = 0; i < kLines; ++i) {
        std::string line = std::to_string(t) + " " + std::to_string(i) + "\n";
        s.writer->queue(i % 3 == 0 ? Stream::out : Stream::err, line);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  s.finish();
  // Every line once, and each thread's lines in its own order on each stream.
  std::vector<int> nextOut(kThreads, 0), nextErr(kThreads, 0);
  auto check = [](const std::string& text, std::vector<int>& next, bool out) {
    for (const std::string& line : linesOf(text)) {
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &t, &i), 2) << line;
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      while (next[t] < kLines && (next[t] % 3 == 0) != out) ++next[t];
      ASSERT_EQ(i, next[t]) << "thread " << t;
      ++next[t];
    }
  };
  check(s.outText.text(), nextOut, true);
  check(s.errText.text(), nextErr, false);
  for (int t = 0; t < kThreads; ++t) {
    while (nextOut[t] < kLines && nextOut[t] % 3 != 0) ++nextOut[t];
    while (nextErr[t] < kLines && nextErr[t] % 3 == 0) ++nextErr[t];
    EXPECT_EQ(nextOut[t], kLines) << "thread " << t << " lost its last stdout lines";
    EXPECT_EQ(nextErr[t], kLines) << "thread " << t << " lost its last stderr lines";
  }
}

// What a stream should show for the lines offered to it in order: each accepted line, and before
// the first one accepted after a run of drops, the notice of how many.
struct Ledger {
  std::vector<std::string> want;
  std::uint64_t accepted = 0, dropped = 0, untold = 0;

  void offer(LineWriter& writer, Stream stream, const std::string& line) {
    if (writer.queue(stream, line + "\n") == 0) {
      ++dropped;
      ++untold;
      return;
    }
    tell();
    want.push_back(line);
    ++accepted;
  }
  // The notice the writer adds by itself once it has nothing else left.
  std::vector<std::string> finalWant() {
    tell();
    return want;
  }

 private:
  void tell() {
    if (untold > 0) want.push_back("out dropped " + std::to_string(untold));
    untold = 0;
  }
};

// Offers lines of about 90 bytes to standard output, which nobody reads, until ten were dropped.
void fillUntilDropped(Streams& s, Ledger& ledger) {
  for (int i = 0; i < 200000 && ledger.dropped < 10; ++i) {
    std::uint64_t before = ledger.dropped;
    ledger.offer(*s.writer, Stream::out, "filler " + std::to_string(i) + std::string(80, '.'));
    // Pacing only: the writer gets to fill the pipe on a busy machine too.
    if (ledger.dropped != before) std::this_thread::sleep_for(100us);
  }
}

TEST(LineWriter, AStreamNobodyReadsDropsPastItsBoundAndSaysHowManyWhenItResumes) {
  constexpr std::size_t kBound = 16 * 1024;
  Streams s(kBound, /*readOut=*/false);
  Ledger ledger;
  fillUntilDropped(s, ledger);
  ASSERT_GE(ledger.dropped, 10u) << "nothing dropped: the queue has no bound";
  LineCounts counts = s.writer->counts(Stream::out);
  EXPECT_EQ(counts.dropped, ledger.dropped);
  EXPECT_EQ(counts.queued, ledger.accepted);
  // Held unwritten at most: the bound (the line being written included); the pipe holds the rest.
  EXPECT_LE(counts.queued - counts.written, kBound / 88);

  // The other stream goes on meanwhile.
  auto errDone = std::make_shared<std::promise<void>>();
  std::future<void> errWritten = errDone->get_future();
  std::uint64_t errLine = 0;
  for (int i = 0; i < 100; ++i) errLine = s.writer->queue(Stream::err, "request\n");
  s.writer->whenWritten(Stream::err, errLine, [errDone] { errDone->set_value(); });
  ASSERT_EQ(errWritten.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(s.writer->counts(Stream::err).written, 100u);

  // A flush gives up at its bound rather than wait for a reader.
  EXPECT_FALSE(s.writer->flush(10ms));

  // Read again: every accepted line in order, each run of drops told where it fell.
  s.outText.start();
  for (int i = 0; i < 100; ++i) ledger.offer(*s.writer, Stream::out, "after " + std::to_string(i));
  ASSERT_TRUE(s.writer->flush(kPatience));
  EXPECT_EQ(s.writer->counts(Stream::out).written, ledger.accepted);
  s.finish();
  EXPECT_EQ(linesOf(s.outText.text()), ledger.finalWant());
}

TEST(LineWriter, AStalledStreamHoldsNoWaiter) {
  Streams s(16 * 1024, /*readOut=*/false);
  Ledger ledger;
  // Line 60 cannot be written while a pipe of 4096 bytes is not read; its waiter is let go when
  // the stream stalls.
  auto freed = std::make_shared<std::promise<void>>();
  std::future<void> waiterFreed = freed->get_future();
  s.writer->whenWritten(Stream::out, 60, [freed] { freed->set_value(); });
  fillUntilDropped(s, ledger);
  ASSERT_GT(ledger.accepted, 60u);
  ASSERT_EQ(waiterFreed.wait_for(kPatience), std::future_status::ready);
  EXPECT_LT(s.writer->counts(Stream::out).written, 60u);

  // While stalled, a new waiter does not wait.
  auto late = std::make_shared<std::promise<void>>();
  std::future<void> lateFreed = late->get_future();
  s.writer->whenWritten(Stream::out, ledger.accepted, [late] { late->set_value(); });
  ASSERT_EQ(lateFreed.wait_for(kPatience), std::future_status::ready);
  s.outText.start();
  s.finish();
}

TEST(LineWriter, ANonBlockingDescriptorLosesNoLine) {
  // Whoever started the process may have left its standard output non-blocking.
  Streams s(kLineQueueBytes, /*readOut=*/false);
  ASSERT_EQ(::fcntl(s.out.write.get(), F_SETFL, O_NONBLOCK), 0);
  std::uint64_t last = 0;
  for (int i = 0; i < 2000; ++i) last = s.writer->queue(Stream::out, std::string(99, 'n') + "\n");
  ASSERT_EQ(last, 2000u);
  s.outText.start();  // the pipe was full long before this
  ASSERT_TRUE(s.writer->flush(kPatience));
  LineCounts counts = s.writer->counts(Stream::out);
  EXPECT_EQ(counts.written, 2000u);
  EXPECT_EQ(counts.failed, 0u);
  s.finish();
  EXPECT_EQ(s.outText.text().size(), 2000u * 100);
}

TEST(LineWriter, FailedWritesAreCountedNotWritten) {
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  struct Case {
    const char* name;
    std::function<UniqueFd()> open;
  };
  const Case cases[] = {
      {"reader gone",
       [] {
         int fds[2];
         EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
         ::close(fds[0]);
         return UniqueFd(fds[1]);
       }},
      {"full device", [] { return UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC)); }},
      {"open for reading", [] { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd bad = c.open();
    ASSERT_GE(bad.get(), 0);
    Pipe err;
    Drain errText(err.read.get());
    errText.start();
    {
      LineWriter writer(bad.get(), err.write.get(), withBound(kLineQueueBytes));
      std::uint64_t last = 0;
      for (int i = 0; i < 3; ++i) last = writer.queue(Stream::out, "lost\n");
      writer.queue(Stream::err, "kept\n");
      ASSERT_TRUE(writer.flush(kPatience));
      LineCounts out = writer.counts(Stream::out);
      EXPECT_EQ(out.failed, 3u);
      EXPECT_EQ(out.written, 0u);
      EXPECT_EQ(writer.counts(Stream::err).written, 1u);
      // A failed line is done with: whoever waited for it goes on.
      bool called = false;
      writer.whenWritten(Stream::out, last, [&] { called = true; });
      EXPECT_TRUE(called);
    }
    err.write.close();
    EXPECT_EQ(errText.text(), "kept\n");
  }
  ::sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
