// writeAll over write(2).
#include "base/write_all.hpp"

#include <unistd.h>

#include <cerrno>

int writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return kWroteNothing;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}
