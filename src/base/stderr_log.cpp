// Date stamps and the standard logger's lines on standard error.
#include "base/stderr_log.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "base/limits.hpp"
#include "base/line_writer.hpp"
#include "base/write_all.hpp"

namespace {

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

}  // namespace

std::string stampedLine(std::string_view message) {
  const std::string& stamp = stampFor(std::time(nullptr));
  std::string line;
  line.reserve(stamp.size() + message.size() + 1);
  line += stamp;
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

void startLogWriter() { startLineWriter(); }

void logLine(std::string_view message) { queueLine(Stream::err, stampedLine(message)); }

void logFatal(std::string_view message) {
  // The last line goes out directly: the process ends before the writer would get to it. A
  // stalled stream holds the end for the flush's bound and as long again at most; a pipe that
  // polls writable takes a line this short whole.
  flushLines();
  pollfd err{STDERR_FILENO, POLLOUT, 0};
  if (::poll(&err, 1, static_cast<int>(kLineFlushBound.count())) != 0)
    writeAll(STDERR_FILENO, stampedLine(message));
  std::_Exit(1);
}
