// Temporary files of a form: mkstemp in the system temp directory, unlinked by their owner.
#include "http/temp_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/sys_error.hpp"
#include "base/write_all.hpp"

namespace http {

namespace {

Error fileError(std::string_view op, std::string_view path, int errnum) {
  return makeError(fileFailure(op, path, errnum));
}

}  // namespace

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
  int fd = mkstemp(name.data());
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
  int written = writeAll(fd_.get(), bytes);
  if (written == kWroteNothing) return fileError("write", path_, ENOSPC);  // taken as a full disk
  if (written != 0) return fileError("write", path_, written);
  return std::nullopt;
}

MaybeError TempFile::finish() {
  if (int err = fd_.close(); err != 0) return fileError("close", path_, err);
  return std::nullopt;
}

}  // namespace http
