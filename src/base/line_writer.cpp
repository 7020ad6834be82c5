// A bounded lock-free queue of lines and one writer thread per stream.
#include "base/line_writer.hpp"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

#include "base/limits.hpp"
#include "base/stderr_log.hpp"
#include "base/thread_safety.hpp"
#include "base/write_all.hpp"

namespace {

// Lines go out in writes of at most this many bytes (a longer line alone): a pipe that polls
// writable takes such a write whole, so the writer learns of a stalled reader before it blocks
// rather than inside a write nobody will finish; and lines up to this length stay whole even
// when others write to the same pipe.
constexpr std::size_t kChunkBytes = PIPE_BUF;

struct Waiter {
  std::uint64_t line;
  std::function<void()> done;
};

// True when fd would take a write now; a descriptor in error polls ready, and its write fails.
bool writableNow(int fd) {
  pollfd p{fd, POLLOUT, 0};
  int n = ::poll(&p, 1, 0);
  return n != 0;
}

}  // namespace

// Callers push lines onto a lock-free stack; the writer takes the whole stack at once, restores
// arrival order and writes it in chunks. No caller waits on a lock or on the system call: at a
// few hundred thousand lines a second a shared mutex cost each line twice what the stack does.
// The flags that callers and the writer both set and then read (idle_ against head_, a waiter's
// count against settled_, stalled_ and full_) are sequentially consistent: each side stores,
// then loads what the other stored, which release and acquire alone do not order.
class LineWriter::StreamQueue {
 public:
  StreamQueue(Stream stream, int fd, const Options& options)
      : stream_(stream),
        fd_(fd),
        bound_(options.queueBytes),
        notice_(options.dropNotice),
        writer_([this] { run(); }) {}

  ~StreamQueue() {
    stopping_.store(true);
    wakeWriter();
    writer_.join();
  }

  std::uint64_t push(std::string text) {
    std::size_t size = text.size();
    // A full queue is seen with a plain load first: a stalled stream's drops cost no write.
    if (bytes_.load(std::memory_order_relaxed) + size > bound_) return drop();
    if (bytes_.fetch_add(size) + size > bound_) {
      bytes_.fetch_sub(size);
      return drop();
    }
    auto node =
        new Node{std::move(text), 0, dropped_.load(), head_.load(std::memory_order_relaxed)};
    node->line = queued_.fetch_add(1) + 1;
    std::uint64_t line = node->line;  // the writer may free the node once it is pushed
    while (!head_.compare_exchange_weak(node->next, node, std::memory_order_seq_cst,
                                        std::memory_order_relaxed)) {
    }
    if (idle_.load()) wakeWriter();
    return line;
  }

  std::uint64_t drop() {
    dropped_.fetch_add(1);
    // The stream is short: whoever waits on it waits no more.
    if (!full_.load()) full_.store(true);
    if (waiting_.load() > 0) releaseAll();
    return 0;
  }

  void whenWritten(std::uint64_t line, std::function<void()> done) {
    {
      MutexLock lock(waitersMutex_);
      waiting_.fetch_add(1);
      if (line > settled_.load() && !stalled_.load() && !full_.load()) {
        waiters_.push_back({line, std::move(done)});
        return;
      }
      waiting_.fetch_sub(1);
    }
    done();
  }

  // The number of the last line queued so far, for a flush.
  std::uint64_t lastQueued() const { return queued_.load(); }

  bool waitSettled(std::uint64_t line, std::chrono::steady_clock::time_point deadline) {
    MutexLock lock(flushMutex_);
    flushing_.fetch_add(1);
    bool done = settled_.load() >= line;
    while (!done) {
      bool timedOut = lock.waitUntil(settledChanged_, deadline) == std::cv_status::timeout;
      done = settled_.load() >= line;
      if (timedOut) break;
    }
    flushing_.fetch_sub(1);
    return done;
  }

  LineCounts counts() const {
    return {queued_.load(), written_.load(), failed_.load(), dropped_.load()};
  }

 private:
  struct Node {
    std::string text;
    std::uint64_t line;
    std::uint64_t dropsBefore;  // lines dropped on the stream when this one was queued
    Node* next;
  };

  void wakeWriter() {
    if (idle_.exchange(false)) idle_.notify_one();
  }

  void run() {
    for (;;) {
      Node* taken = head_.exchange(nullptr);
      if (taken == nullptr) {
        // Drops that no queued line came after are told once the stream has room again.
        if (std::uint64_t dropped = dropped_.load(); dropped > told_) {
          std::string notice = noticeOf(dropped - told_);
          told_ = dropped;
          std::uint64_t unused = 0;
          send(notice, unused, unused);
          continue;
        }
        if (stopping_.load()) return;
        // Announce the sleep, then look once more so a line pushed meanwhile is not left behind.
        idle_.store(true);
        if (head_.load() == nullptr && !stopping_.load()) idle_.wait(true);
        idle_.store(false);
        continue;
      }
      std::vector<std::unique_ptr<Node>> batch;  // the stack holds the newest first
      for (; taken != nullptr; taken = taken->next) batch.emplace_back(taken);
      writeBatch(batch);
    }
  }

  std::string noticeOf(std::uint64_t dropped) const {
    return notice_ ? notice_(stream_, dropped) : std::to_string(dropped) + " lines dropped\n";
  }

  void writeBatch(std::vector<std::unique_ptr<Node>>& batch) {
    std::string chunk;
    std::uint64_t chunkLines = 0, written = 0, failed = 0;
    std::size_t bytes = 0;
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
      Node& node = **it;
      if (node.dropsBefore > told_) {
        chunk += noticeOf(node.dropsBefore - told_);
        told_ = node.dropsBefore;
      }
      if (!chunk.empty() && chunk.size() + node.text.size() > kChunkBytes) {
        send(chunk, written, failed, chunkLines);
        chunkLines = 0;
      }
      chunk += node.text;
      ++chunkLines;
      bytes += node.text.size();
      unsettled_.push(node.line);
    }
    send(chunk, written, failed, chunkLines);
    batch.clear();
    bytes_.fetch_sub(bytes);
    written_.fetch_add(written);
    failed_.fetch_add(failed);
    settle();
  }

  // Writes and empties chunk, counting its lines written or failed.
  void send(std::string& chunk, std::uint64_t& written, std::uint64_t& failed,
            std::uint64_t lines = 0) {
    if (chunk.empty()) return;
    bool stalled = !writableNow(fd_);
    if (stalled) stall();
    MaybeError error = writeAll(fd_, chunk);
    if (stalled) stalled_.store(false);
    (error ? failed : written) += lines;
    chunk.clear();
  }

  // Lines are numbered before they are pushed, so a batch may lack a number that a later one
  // brings: the settled count is the end of the run of numbers without a gap.
  void settle() {
    std::uint64_t settled = settled_.load(std::memory_order_relaxed);
    while (!unsettled_.empty() && unsettled_.top() == settled + 1) {
      unsettled_.pop();
      ++settled;
    }
    settled_.store(settled);
    if (full_.load()) full_.store(false);
    if (waiting_.load() > 0) {
      std::vector<Waiter> ready;
      {
        MutexLock lock(waitersMutex_);
        for (std::size_t i = 0; i < waiters_.size();) {
          if (waiters_[i].line <= settled) {
            ready.push_back(std::move(waiters_[i]));
            waiters_[i] = std::move(waiters_.back());
            waiters_.pop_back();
          } else {
            ++i;
          }
        }
        waiting_.fetch_sub(ready.size());
      }
      for (Waiter& w : ready) w.done();
    }
    if (flushing_.load() > 0) {
      { MutexLock lock(flushMutex_); }  // a flusher is either waiting or sees settled_
      settledChanged_.notify_all();
    }
  }

  // The descriptor takes nothing now, and may never again: nobody waits for it meanwhile.
  void stall() {
    stalled_.store(true);
    if (waiting_.load() > 0) releaseAll();
  }

  void releaseAll() {
    std::vector<Waiter> released;
    {
      MutexLock lock(waitersMutex_);
      released.swap(waiters_);
      waiting_.fetch_sub(released.size());
    }
    for (Waiter& w : released) w.done();
  }

  const Stream stream_;
  const int fd_;
  const std::size_t bound_;
  const std::function<std::string(Stream, std::uint64_t)> notice_;

  std::atomic<Node*> head_{nullptr};
  std::atomic<bool> idle_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> bytes_{0};  // of queued lines not yet written, those being written too
  std::atomic<std::uint64_t> queued_{0};  // the number of the last line queued
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> failed_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> settled_{0};  // lines up to this number are written or failed
  std::atomic<bool> stalled_{false};       // the writer found the descriptor not taking a write
  std::atomic<bool> full_{false};  // a line was dropped since the writer last finished a batch

  Mutex waitersMutex_;
  std::atomic<std::size_t> waiting_{0};  // waiters_.size(), and a caller about to add to it
  std::vector<Waiter> waiters_ GUARDED_BY(waitersMutex_);
  // Guards no data: a flusher holds it from reading settled_ to waiting, so a notify after
  // taking it cannot fall between the two.
  Mutex flushMutex_;
  std::condition_variable settledChanged_;
  std::atomic<int> flushing_{0};

  // The writer thread's own.
  std::uint64_t told_ = 0;  // drops told so far
  std::priority_queue<std::uint64_t, std::vector<std::uint64_t>, std::greater<>> unsettled_;

  std::thread writer_;  // last: starts once the rest is made
};

LineWriter::LineWriter(int outFd, int errFd, Options options)
    : out_(std::make_unique<StreamQueue>(Stream::out, outFd, options)),
      err_(std::make_unique<StreamQueue>(Stream::err, errFd, options)) {}

LineWriter::~LineWriter() = default;

std::uint64_t LineWriter::queue(Stream stream, std::string text) {
  return of(stream).push(std::move(text));
}

void LineWriter::whenWritten(Stream stream, std::uint64_t line, std::function<void()> done) {
  of(stream).whenWritten(line, std::move(done));
}

bool LineWriter::flush(std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  std::uint64_t outLast = out_->lastQueued();
  std::uint64_t errLast = err_->lastQueued();
  bool outDone = out_->waitSettled(outLast, deadline);
  bool errDone = err_->waitSettled(errLast, deadline);
  return outDone && errDone;
}

LineCounts LineWriter::counts(Stream stream) const { return of(stream).counts(); }

LineWriter& processLines() {
  static LineWriter* writer =
      new LineWriter(STDOUT_FILENO, STDERR_FILENO,
                     {kLineQueueBytes, [](Stream stream, std::uint64_t dropped) {
                        if (stream == Stream::err)
                          return stampedLine(std::to_string(dropped) + " log lines dropped");
                        return std::to_string(dropped) + " printed lines dropped\n";
                      }});
  return *writer;
}

void startLineWriter() { processLines(); }

std::uint64_t queueLine(Stream stream, std::string text) {
  return processLines().queue(stream, std::move(text));
}

bool flushLines(std::chrono::milliseconds within) { return processLines().flush(within); }

void whenStdoutWritten(std::uint64_t line, std::function<void()> done) {
  processLines().whenWritten(Stream::out, line, std::move(done));
}
