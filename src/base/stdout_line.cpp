// One write per line on standard output, under a lock.
#include "base/stdout_line.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace {
std::mutex stdoutMutex;
}

void printLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::lock_guard lock(stdoutMutex);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}
