// Dated log lines on standard error under a lock.
#include "base/std_logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "base/write_all.hpp"

namespace {

// Lines are appended to a buffer under a short lock and written by one writer thread, which
// takes everything buffered at once. A line is never split across writes, lines never mix,
// and request threads never wait on the system call.
class LogQueue {
 public:
  LogQueue() : writer_([this] { run(); }) {}
  ~LogQueue() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
  }

  void append(std::string_view stamp, std::string_view message, bool waitUntilWritten) {
    std::unique_lock lock(mutex_);
    pending_ += stamp;
    pending_ += message;
    if (message.empty() || message.back() != '\n') pending_ += '\n';
    std::uint64_t mine = ++queued_;
    if (idle_) wake_.notify_one();
    if (waitUntilWritten) drained_.wait(lock, [&] { return written_ >= mine; });
  }

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::string pending_;
  bool idle_ = false;
  bool stopping_ = false;
  std::uint64_t queued_ = 0;
  std::uint64_t written_ = 0;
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

void LogQueue::run() {
  std::string batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    idle_ = true;
    wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    idle_ = false;
    if (pending_.empty()) return;
    batch.swap(pending_);
    std::uint64_t upTo = queued_;
    lock.unlock();
    writeAll(STDERR_FILENO, batch);
    batch.clear();
    lock.lock();
    written_ = upTo;
    drained_.notify_all();
  }
}

void emit(std::string_view message, bool waitUntilWritten) {
  logQueue().append(stampFor(std::time(nullptr)), message, waitUntilWritten);
}

}  // namespace

void logLine(std::string_view message) { emit(message, false); }

void logFatal(std::string_view message) {
  emit(message, true);
  std::_Exit(1);
}
