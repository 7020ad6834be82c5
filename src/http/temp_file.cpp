// Temporary files of a form: mkostemp in the system temp directory, unlinked by their owner.
#include "http/temp_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/sys_error.hpp"
#include "base/write_all.hpp"

namespace http {

std::string TempFile::directory() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = dir != nullptr && *dir != '\0' ? dir : "/tmp";
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

MaybeError TempFile::create() {
  std::string pattern = directory() + "/multipart-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // Closed on exec: a child started by anyone in the process must not hold an upload open.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fileError("open", pattern, errno);
  fd_ = UniqueFd(fd);
  path_ = name.data();
  return std::nullopt;
}

TempFile::~TempFile() {
  fd_.close();
  if (!path_.empty()) ::unlink(path_.c_str());
}

MaybeError TempFile::write(std::string_view bytes) {
  MaybeError failed = writeAll(fd_.get(), bytes);
  if (!failed) return std::nullopt;
  // A write that stored nothing is taken as a full disk.
  return fileError("write", path_, failed->kind == ErrorKind::kSystem ? failed->sysErrno : ENOSPC);
}

MaybeError TempFile::finish() {
  if (MaybeError failed = fd_.close()) return fileError("close", path_, failed->sysErrno);
  return std::nullopt;
}

}  // namespace http
