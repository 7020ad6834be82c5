// Dated log lines on standard error: request threads hand lines over, one thread writes them.
#include "base/std_logger.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/write_all.hpp"

namespace {

// Request threads push lines onto a lock-free stack; one writer thread takes the whole stack at
// once, restores arrival order and writes it with one call. A line is never split across writes,
// lines never mix, and no request thread waits on a lock or on the system call: at a hundred
// thousand lines a second a shared mutex was the service's main cost.
class LogQueue {
 public:
  LogQueue() : writer_([this] { run(); }) {}
  ~LogQueue() {
    stopping_.store(true);
    wakeWriter();
    writer_.join();
  }

  void push(std::string line) {
    auto node =
        std::make_unique<Node>(Node{std::move(line), head_.load(std::memory_order_relaxed)});
    Node* raw = node.release();
    while (!head_.compare_exchange_weak(raw->next, raw, std::memory_order_release,
                                        std::memory_order_relaxed)) {
    }
    if (sleeping_.load(std::memory_order_acquire)) wakeWriter();
  }

 private:
  struct Node {
    std::string text;
    Node* next;
  };

  void wakeWriter() {
    if (sleeping_.exchange(false)) sleeping_.notify_one();
  }

  void run() {
    std::string batch;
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
      while (taken != nullptr) {
        std::unique_ptr<Node> node(taken);
        taken = node->next;
        node->next = ordered.release();
        ordered = std::move(node);
      }
      for (std::unique_ptr<Node> node = std::move(ordered); node;) {
        batch += node->text;
        node.reset(std::exchange(node->next, nullptr));
      }
      writeAll(STDERR_FILENO, batch);
      batch.clear();
    }
  }

  std::atomic<Node*> head_{nullptr};
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> stopping_{false};
  std::thread writer_;
};

LogQueue& logQueue() {
  static LogQueue queue;
  return queue;
}

// The date and time prefix, remade when the second changes. Each thread keeps its own copy, so
// busy threads neither share the cache nor take the C library's time-zone lock per line.
const std::string& stampFor(std::time_t now) {
  thread_local std::time_t cachedAt = -1;
  thread_local std::string cached;
  if (now != cachedAt) {
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    cached = stamp;
    cachedAt = now;
  }
  return cached;
}

std::string stamped(std::string_view message) {
  const std::string& stamp = stampFor(std::time(nullptr));
  std::string line;
  line.reserve(stamp.size() + message.size() + 1);
  line += stamp;
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

}  // namespace

void startLogWriter() { logQueue(); }

void logLine(std::string_view message) { logQueue().push(stamped(message)); }

void logFatal(std::string_view message) {
  // The last line goes out directly: the process ends before the writer would get to it.
  writeAll(STDERR_FILENO, stamped(message));
  std::_Exit(1);
}
