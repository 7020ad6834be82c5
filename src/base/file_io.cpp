// File reads and atomic stores over POSIX calls, each descriptor owned by a small guard.
#include "base/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "base/sys_error.hpp"
#include "base/unique_fd.hpp"
#include "base/write_all.hpp"

FileRead readToEnd(int fd, std::string_view shownName) {
  FileRead out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.bytes.reserve(static_cast<std::size_t>(st.st_size));
  constexpr std::size_t kChunk = 1 << 16;
  for (;;) {
    std::size_t at = out.bytes.size();
    std::size_t want = std::max(kChunk, out.bytes.capacity() - at);
    out.bytes.resize(at + want);
    ssize_t n = ::read(fd, out.bytes.data() + at, want);
    int err = errno;
    out.bytes.resize(at + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && err == EINTR) continue;
    if (n < 0) out.error = makeError(fileFailure("read", shownName, err));
    if (n <= 0) return out;
  }
}

FileRead readWholeFile(const std::string& path, const std::string& shownName) {
  if (path.find('\0') != std::string::npos)
    return FileRead{{}, makeError(fileFailure("open", shownName, EINVAL))};
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return FileRead{{}, makeError(fileFailure("open", shownName, errno))};
  return readToEnd(fd.get(), shownName);
}

namespace {

std::string temporaryName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + "." + base + ".upload-" + std::to_string(::getpid()) + "-" +
         std::to_string(std::random_device{}());
}

}  // namespace

MaybeError storeFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  // The system would cut the name at a NUL byte and store the file under another name.
  if (path.find('\0') != std::string::npos) return makeError(fileFailure("open", path, EINVAL));
  std::string temp;
  int fdNumber = -1;
  for (int attempt = 0; attempt < 16 && fdNumber < 0; ++attempt) {
    temp = temporaryName(path);
    // 0777 through the creation mask gives a new file its bits without reading the mask.
    fdNumber = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0777);
    if (fdNumber < 0 && errno != EEXIST) break;
  }
  if (fdNumber < 0) return makeError(fileFailure("open", path, errno));
  UniqueFd fd(fdNumber);
  auto fail = [&](std::string text) {
    ::unlink(temp.c_str());
    return makeError(std::move(text));
  };
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    ::fchmod(fd.get(), existing.st_mode & 07777);
    if (::geteuid() == 0) (void)::fchown(fd.get(), existing.st_uid, existing.st_gid);
  }
  int written = writeAll(
      fd.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (written == kWroteNothing) return fail("short write");
  if (written != 0) return fail(fileFailure("write", path, written));
  if (::fdatasync(fd.get()) != 0 && errno != EINVAL) return fail(fileFailure("write", path, errno));
  if (int err = fd.close(); err != 0) return fail(fileFailure("close", path, err));
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(fileFailure("rename", path, errno));
  return std::nullopt;
}
