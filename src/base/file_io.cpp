// File reads over POSIX calls, each descriptor owned by a small guard.
#include "base/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/read_size.hpp"
#include "base/sys_error.hpp"
#include "base/unique_fd.hpp"

namespace {

// The size of a regular file, 0 for anything else or when unknown.
std::size_t regularSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    return static_cast<std::size_t>(st.st_size);
  return 0;
}

// Reads to the end into out from out[at], growing it by at least kReadSize whenever it is full;
// out ends as long as what was read.
template <class Bytes>
MaybeError readFrom(int fd, std::string_view shownName, Bytes& out, std::size_t at) {
  for (;;) {
    if (at == out.size()) out.resize(at + std::max(kReadSize, out.capacity() - at));
    ssize_t n = ::read(fd, out.data() + at, out.size() - at);
    int err = errno;
    if (n < 0 && err == EINTR) continue;
    if (n <= 0) {
      out.resize(at);
      if (n < 0) return fileError("read", shownName, err);
      return std::nullopt;
    }
    at += static_cast<std::size_t>(n);
  }
}

UniqueFd openForRead(const std::string& path, const std::string& shownName, MaybeError& error) {
  if (path.find('\0') != std::string::npos) {
    error = fileError("open", shownName, EINVAL);
    return UniqueFd();
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) error = fileError("open", shownName, errno);
  return fd;
}

}  // namespace

FileRead readToEnd(int fd, std::string_view shownName) {
  FileRead out;
  out.value.reserve(regularSize(fd));
  out.error = readFrom(fd, shownName, out.value, 0);
  return out;
}

FileRead readWholeFile(const std::string& path, const std::string& shownName) {
  FileRead out;
  UniqueFd fd = openForRead(path, shownName, out.error);
  if (out.error) return out;
  return readToEnd(fd.get(), shownName);
}

BytesRead readWholeFile(const std::string& path, const std::string& shownName,
                        const ReadBuffer& buffer) {
  BytesRead out;
  UniqueFd fd = openForRead(path, shownName, out.error);
  if (out.error) return out;
  // One byte more than the size, so that the read which finds the end needs no growth.
  out.value = buffer(regularSize(fd.get()) + 1);
  out.error = readFrom(fd.get(), shownName, out.value, 0);
  return out;
}
