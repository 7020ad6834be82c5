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

FileRead readToEnd(int fd, std::string_view shownName) {
  FileRead out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.value.reserve(static_cast<std::size_t>(st.st_size));
  for (;;) {
    std::size_t at = out.value.size();
    std::size_t want = std::max(kReadSize, out.value.capacity() - at);
    out.value.resize(at + want);
    ssize_t n = ::read(fd, out.value.data() + at, want);
    int err = errno;
    out.value.resize(at + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && err == EINTR) continue;
    if (n < 0) out.error = fileError("read", shownName, err);
    if (n <= 0) return out;
  }
}

FileRead readWholeFile(const std::string& path, const std::string& shownName) {
  if (path.find('\0') != std::string::npos)
    return FileRead{{}, fileError("open", shownName, EINVAL)};
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return FileRead{{}, fileError("open", shownName, errno)};
  return readToEnd(fd.get(), shownName);
}
