// A lock-free queue of lines and the one thread that writes them.
#include "base/line_writer.hpp"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/write_all.hpp"

namespace {

// Callers push lines onto a lock-free stack; the writer takes the whole stack at once, restores
// arrival order and writes each run of lines for one stream with one call. No caller waits on a
// lock or on the system call: at a hundred thousand lines a second a shared mutex was the
// service's main cost, and a blocked pipe would stall the I/O threads.
class LineQueue {
 public:
  LineQueue() : writer_([this] { run(); }) {}
  ~LineQueue() {
    stopping_.store(true);
    wakeWriter();
    writer_.join();
  }

  void push(Stream stream, std::string text) {
    auto node = std::make_unique<Node>(
        Node{stream, std::move(text), head_.load(std::memory_order_relaxed)});
    Node* raw = node.release();
    pushed_.fetch_add(1);
    if (stream == Stream::out) stdoutPushed_.fetch_add(1);
    while (!head_.compare_exchange_weak(raw->next, raw, std::memory_order_release,
                                        std::memory_order_relaxed)) {
    }
    if (sleeping_.load(std::memory_order_acquire)) wakeWriter();
  }

  std::uint64_t stdoutQueued() const { return stdoutPushed_.load(); }
  std::uint64_t stdoutWritten() const { return stdoutWritten_.load(); }

  void whenStdoutWritten(std::uint64_t count, std::function<void()> done) {
    {
      std::lock_guard lock(waitersMutex_);
      if (stdoutWritten_.load() < count) {
        waiters_.push_back({count, std::move(done)});
        return;
      }
    }
    done();
  }

  void flush() {
    std::uint64_t target = pushed_.load();
    wakeWriter();
    for (std::uint64_t seen = written_.load(); seen < target; seen = written_.load())
      written_.wait(seen);
  }

 private:
  struct Waiter {
    std::uint64_t count;
    std::function<void()> done;
  };

  struct Node {
    Stream stream;
    std::string text;
    Node* next;
  };

  void wakeWriter() {
    if (sleeping_.exchange(false)) sleeping_.notify_one();
  }

  void run() {
    for (;;) {
      Node* taken = head_.exchange(nullptr, std::memory_order_acquire);
      if (taken == nullptr) {
        if (stopping_.load()) return;
        // Announce the sleep, then look once more so a line pushed meanwhile is not left behind.
        sleeping_.store(true);
        if (head_.load() == nullptr && !stopping_.load()) sleeping_.wait(true);
        sleeping_.store(false);
        continue;
      }
      std::unique_ptr<Node> ordered;  // the stack holds the newest first
      std::uint64_t count = 0;
      while (taken != nullptr) {
        std::unique_ptr<Node> node(taken);
        taken = node->next;
        node->next = ordered.release();
        ordered = std::move(node);
        ++count;
      }
      writeInOrder(std::move(ordered));
      written_.fetch_add(count);
      written_.notify_all();
      wakeStdoutWaiters();
    }
  }

  void writeInOrder(std::unique_ptr<Node> node) {
    std::string batch;
    Stream batchStream = Stream::err;
    std::uint64_t stdoutLines = 0;
    for (; node; node.reset(std::exchange(node->next, nullptr))) {
      if (!batch.empty() && node->stream != batchStream) {
        writeAll(fileOf(batchStream), batch);
        batch.clear();
      }
      stdoutLines += node->stream == Stream::out;
      batchStream = node->stream;
      batch += node->text;
    }
    if (!batch.empty()) writeAll(fileOf(batchStream), batch);
    stdoutWritten_.fetch_add(stdoutLines);
  }

  void wakeStdoutWaiters() {
    std::vector<Waiter> ready;
    {
      std::lock_guard lock(waitersMutex_);
      std::uint64_t written = stdoutWritten_.load();
      for (std::size_t i = 0; i < waiters_.size();) {
        if (waiters_[i].count <= written) {
          ready.push_back(std::move(waiters_[i]));
          waiters_[i] = std::move(waiters_.back());
          waiters_.pop_back();
        } else {
          ++i;
        }
      }
    }
    for (Waiter& w : ready) w.done();
  }

  static int fileOf(Stream stream) { return stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO; }

  std::atomic<Node*> head_{nullptr};
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> pushed_{0};
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> stdoutPushed_{0};
  std::atomic<std::uint64_t> stdoutWritten_{0};
  std::mutex waitersMutex_;
  std::vector<Waiter> waiters_;
  std::thread writer_;
};

LineQueue& lineQueue() {
  static LineQueue queue;
  return queue;
}

}  // namespace

void startLineWriter() { lineQueue(); }

void queueLine(Stream stream, std::string text) { lineQueue().push(stream, std::move(text)); }

void flushLines() { lineQueue().flush(); }

std::uint64_t stdoutLinesQueued() { return lineQueue().stdoutQueued(); }

std::uint64_t stdoutLinesWritten() { return lineQueue().stdoutWritten(); }

void whenStdoutWritten(std::uint64_t count, std::function<void()> done) {
  lineQueue().whenStdoutWritten(count, std::move(done));
}
