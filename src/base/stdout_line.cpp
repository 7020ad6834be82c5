// One write per line on standard output, under a lock.
#include "base/stdout_line.hpp"

#include <unistd.h>

#include <mutex>
#include <string>

#include "base/write_all.hpp"

namespace {
std::mutex stdoutMutex;
}

void printLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::lock_guard lock(stdoutMutex);
  writeAll(STDOUT_FILENO, line);
}
