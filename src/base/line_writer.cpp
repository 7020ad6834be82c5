// A lock-free queue of lines and the one thread that writes them.
#include "base/line_writer.hpp"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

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
    while (!head_.compare_exchange_weak(raw->next, raw, std::memory_order_release,
                                        std::memory_order_relaxed)) {
    }
    if (sleeping_.load(std::memory_order_acquire)) wakeWriter();
  }

  void flush() {
    std::uint64_t target = pushed_.load();
    wakeWriter();
    for (std::uint64_t seen = written_.load(); seen < target; seen = written_.load())
      written_.wait(seen);
  }

 private:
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
    }
  }

  void writeInOrder(std::unique_ptr<Node> node) {
    std::string batch;
    Stream batchStream = Stream::err;
    for (; node; node.reset(std::exchange(node->next, nullptr))) {
      if (!batch.empty() && node->stream != batchStream) {
        writeAll(fileOf(batchStream), batch);
        batch.clear();
      }
      batchStream = node->stream;
      batch += node->text;
    }
    if (!batch.empty()) writeAll(fileOf(batchStream), batch);
  }

  static int fileOf(Stream stream) { return stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO; }

  std::atomic<Node*> head_{nullptr};
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> pushed_{0};
  std::atomic<std::uint64_t> written_{0};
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
