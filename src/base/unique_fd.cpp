// UniqueFd over close(2).
#include "base/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/sys_error.hpp"

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() { close(); }

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

MaybeError UniqueFd::close() {
  if (fd_ < 0) return std::nullopt;
  // Linux releases the descriptor even when close fails, so it is never retried.
  if (::close(release()) != 0) return reasonError(errno);
  return std::nullopt;
}
