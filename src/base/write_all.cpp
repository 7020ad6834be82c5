// writeAll over write(2).
#include "base/write_all.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/sys_error.hpp"

MaybeError writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor left non-blocking by whoever made it: wait for room as a blocking one would.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      return reasonError(errno);
    }
    if (n < 0) return reasonError(errno);
    if (n == 0) return makeError(ErrorKind::kLimit, std::string(kShortWrite));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}
