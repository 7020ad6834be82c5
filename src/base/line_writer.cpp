// A bounded queue of lines and one writer thread per stream.
#include "base/line_writer.hpp"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/stderr_log.hpp"
#include "base/write_all.hpp"

namespace {

// Lines go out in writes of at most this many bytes (a longer line alone): a pipe that polls
// writable takes such a write whole, so the writer learns of a stalled reader before it blocks
// rather than inside a write nobody will finish; and lines up to this length stay whole even
// when others write to the same pipe.
constexpr std::size_t kChunkBytes = PIPE_BUF;

struct Entry {
  std::string text;
  bool counted = true;  // a queued line; false for a drop notice
};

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

// Callers append under the mutex; the writer swaps the whole queue out and writes it without the
// lock, so a caller holds the lock only to move a string in.
class LineWriter::StreamQueue {
 public:
  StreamQueue(Stream stream, int fd, const Options& options)
      : stream_(stream),
        fd_(fd),
        bound_(options.queueBytes),
        notice_(options.dropNotice),
        writer_([this] { run(); }) {}

  ~StreamQueue() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
  }

  std::uint64_t push(std::string text) {
    std::vector<Waiter> released;
    std::uint64_t line = 0;
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (bytes_ + text.size() > bound_) {
        ++counts_.dropped;
        ++droppedUntold_;
        // The stream is short: whoever waits on it waits no more.
        full_ = true;
        released.swap(waiters_);
      } else {
        if (droppedUntold_ > 0) tellDropped();
        bytes_ += text.size();
        lines_.push_back(Entry{std::move(text)});
        line = ++counts_.queued;
        wake = writerIdle_;
      }
    }
    if (wake) wake_.notify_one();
    for (Waiter& w : released) w.done();
    return line;
  }

  void whenWritten(std::uint64_t line, std::function<void()> done) {
    {
      std::lock_guard lock(mutex_);
      if (line > settled_ && !stalled_ && !full_) {
        waiters_.push_back({line, std::move(done)});
        return;
      }
    }
    done();
  }

  // The number of the last line queued so far, for a flush.
  std::uint64_t lastQueued() const {
    std::lock_guard lock(mutex_);
    return counts_.queued;
  }

  bool waitSettled(std::uint64_t line, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    ++flushing_;
    bool done = settledChanged_.wait_until(lock, deadline, [&] { return settled_ >= line; });
    --flushing_;
    return done;
  }

  LineCounts counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
  }

 private:
  // Under mutex_: the notice of the lines dropped since the last one goes in line with the rest.
  void tellDropped() {
    std::string text = notice_ ? notice_(stream_, droppedUntold_)
                               : std::to_string(droppedUntold_) + " lines dropped\n";
    lines_.push_back(Entry{std::move(text), false});
    droppedUntold_ = 0;
  }

  void run() {
    std::vector<Entry> batch;
    for (;;) {
      std::uint64_t through = 0;
      {
        std::unique_lock lock(mutex_);
        for (;;) {
          if (lines_.empty() && droppedUntold_ > 0) tellDropped();
          if (!lines_.empty() || stopping_) break;
          writerIdle_ = true;
          wake_.wait(lock);
          writerIdle_ = false;
        }
        if (lines_.empty()) return;  // stopping, with everything written
        batch.swap(lines_);
        through = counts_.queued;
      }
      std::uint64_t written = 0, failed = 0;
      std::size_t bytes = writeBatch(batch, written, failed);
      batch.clear();
      std::vector<Waiter> ready;
      bool flushers = false;
      {
        std::lock_guard lock(mutex_);
        bytes_ -= bytes;
        counts_.written += written;
        counts_.failed += failed;
        settled_ = through;
        full_ = false;
        for (std::size_t i = 0; i < waiters_.size();) {
          if (waiters_[i].line <= settled_) {
            ready.push_back(std::move(waiters_[i]));
            waiters_[i] = std::move(waiters_.back());
            waiters_.pop_back();
          } else {
            ++i;
          }
        }
        flushers = flushing_ > 0;
      }
      if (flushers) settledChanged_.notify_all();
      for (Waiter& w : ready) w.done();
    }
  }

  // Writes the batch in chunks; gives the bytes of counted lines it took off the queue.
  std::size_t writeBatch(const std::vector<Entry>& batch, std::uint64_t& written,
                         std::uint64_t& failed) {
    std::size_t queuedBytes = 0;
    std::string chunk;
    std::uint64_t chunkLines = 0;
    auto send = [&] {
      if (chunk.empty()) return;
      bool stalled = !writableNow(fd_);
      if (stalled) stall();
      MaybeError error = writeAll(fd_, chunk);
      if (stalled) resume();
      (error ? failed : written) += chunkLines;
      chunk.clear();
      chunkLines = 0;
    };
    for (const Entry& e : batch) {
      if (!chunk.empty() && chunk.size() + e.text.size() > kChunkBytes) send();
      chunk += e.text;
      if (e.counted) {
        ++chunkLines;
        queuedBytes += e.text.size();
      }
    }
    send();
    return queuedBytes;
  }

  // The descriptor takes nothing now, and may never again: nobody waits for it meanwhile.
  void stall() {
    std::vector<Waiter> released;
    {
      std::lock_guard lock(mutex_);
      stalled_ = true;
      released.swap(waiters_);
    }
    for (Waiter& w : released) w.done();
  }

  void resume() {
    std::lock_guard lock(mutex_);
    stalled_ = false;
  }

  const Stream stream_;
  const int fd_;
  const std::size_t bound_;
  const std::function<std::string(Stream, std::uint64_t)> notice_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable settledChanged_;
  std::vector<Entry> lines_;       // queued, not yet taken by the writer
  std::size_t bytes_ = 0;          // of queued lines not yet written, those being written included
  LineCounts counts_;              // queued: the number of the last line queued
  std::uint64_t settled_ = 0;      // lines up to this number are written or failed
  std::uint64_t droppedUntold_ = 0;
  std::vector<Waiter> waiters_;
  int flushing_ = 0;
  bool writerIdle_ = false;
  bool stalled_ = false;  // the writer found the descriptor not taking a write
  bool full_ = false;     // a line was dropped since the writer last finished a batch
  bool stopping_ = false;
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
  static LineWriter* writer = new LineWriter(
      STDOUT_FILENO, STDERR_FILENO,
      {kLineQueueBytes, [](Stream stream, std::uint64_t dropped) {
         if (stream == Stream::err) return stampedLine(std::to_string(dropped) + " log lines dropped");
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
