// The store's sequence over POSIX calls: unnamed or locked temporary file, rename, folder sync.
#include "base/store_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>

#include "base/sys_error.hpp"
#include "base/unique_fd.hpp"
#include "base/write_all.hpp"

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

struct Split {
  std::string folder;  // what open() takes for the folder: "." when path has none
  std::string prefix;  // what goes before a name in the folder: "" or "folder/"
};

Split splitPath(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", ""};
  return {path.substr(0, slash + 1), path.substr(0, slash + 1)};
}

// None, with errno set, when the system gives no random bytes: only an interrupted call is
// tried again, since any other failure would come back every time.
std::optional<std::string> temporaryName() {
  std::array<unsigned char, 8> random{};
  std::size_t got = 0;
  while (got < random.size()) {
    ssize_t n = ::getrandom(random.data() + got, random.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      errno = EIO;
      return std::nullopt;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
  std::string name(kTemporaryPrefix);
  for (unsigned char b : random) {
    name.push_back(kLowerHex[b >> 4]);
    name.push_back(kLowerHex[b & 15]);
  }
  return name;
}

bool isTemporaryName(std::string_view name) {
  if (name.size() != kTemporaryNameLength || !name.starts_with(kTemporaryPrefix)) return false;
  for (char c : name.substr(kTemporaryPrefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The replaced file's bits and owner go to the new one; a new file keeps what the creation mask
// gave it.
void carryOverMode(int fd, const std::string& path) {
  struct stat existing {};
  if (::stat(path.c_str(), &existing) != 0 || !S_ISREG(existing.st_mode)) return;
  ::fchmod(fd, existing.st_mode & 07777);
  if (::geteuid() == 0) (void)::fchown(fd, existing.st_uid, existing.st_gid);
}

MaybeError writeAndSync(int fd, const std::string& path, std::span<const std::uint8_t> bytes) {
  MaybeError failed =
      writeAll(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (failed && failed->kind == ErrorKind::kSystem)
    return fileError("write", path, failed->sysErrno);
  if (failed) return failed;  // kShortWrite
  if (::fdatasync(fd) != 0 && errno != EINVAL) return fileError("write", path, errno);
  return std::nullopt;
}

// Before anything is written: a name the folder cannot hold, or a folder that cannot be
// searched, fails as opening the path would.
MaybeError checkPath(const std::string& path) {
  // The system would cut the name at a NUL byte and store the file under another name.
  if (path.find('\0') != std::string::npos) return fileError("open", path, EINVAL);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno != ENOENT) return fileError("open", path, errno);
  return std::nullopt;
}

// The rename into place and the folder's sync that makes it last; the temporary name is gone
// either way.
MaybeError renameIntoPlace(const std::string& temp, const std::string& path,
                           const std::string& folder) {
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fileError("rename", path, err);
  }
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0 && ::fsync(dir.get()) != 0 && errno != EINVAL)
    return fileError("write", path, errno);
  return std::nullopt;
}

// Gives the unnamed file fd a temporary name in the folder, or none when the system cannot.
std::optional<std::string> linkTemporary(int fd, const Split& split) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::optional<std::string> name = temporaryName();
    if (!name) return std::nullopt;
    std::string temp = split.prefix + *name;
    // Linking an unnamed file by descriptor needs CAP_DAC_READ_SEARCH; through /proc it does not.
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0)
      return temp;
    if (errno == ENOENT && ::linkat(fd, "", AT_FDCWD, temp.c_str(), AT_EMPTY_PATH) == 0)
      return temp;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

MaybeError storeFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  if (MaybeError bad = checkPath(path)) return bad;
  const Split split = splitPath(path);
  // 0777 through the creation mask gives a new file its bits without reading the mask.
  UniqueFd fd(::open(split.folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0777));
  if (fd.get() < 0) {
    // Kernels or file systems without unnamed files say so in one of these ways.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
      return storeFileNamed(path, bytes);
    return fileError("open", path, errno);
  }
  // Locked before it has a name, so a starting instance's clean-up never takes it.
  ::flock(fd.get(), LOCK_EX);
  carryOverMode(fd.get(), path);
  if (MaybeError failed = writeAndSync(fd.get(), path, bytes)) return failed;
  std::optional<std::string> temp = linkTemporary(fd.get(), split);
  if (!temp) return storeFileNamed(path, bytes);
  if (MaybeError failed = renameIntoPlace(*temp, path, split.folder)) return failed;
  if (MaybeError failed = fd.close()) return fileError("close", path, failed->sysErrno);
  return std::nullopt;
}

MaybeError storeFileNamed(const std::string& path, std::span<const std::uint8_t> bytes) {
  if (MaybeError bad = checkPath(path)) return bad;
  const Split split = splitPath(path);
  std::string temp;
  UniqueFd fd;
  int openError = EEXIST;
  for (int attempt = 0; attempt < 16 && fd.get() < 0; ++attempt) {
    std::optional<std::string> name = temporaryName();
    if (!name) {
      openError = errno;
      break;
    }
    temp = split.prefix + *name;
    fd = UniqueFd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0777));
    if (fd.get() < 0) {
      openError = errno;
      if (openError != EEXIST) break;
      continue;
    }
    // A clean-up that came between the create and the lock has removed the name: take another.
    struct stat opened {};
    struct stat named {};
    ::flock(fd.get(), LOCK_EX);
    if (::fstat(fd.get(), &opened) != 0 || ::stat(temp.c_str(), &named) != 0 ||
        !sameFile(opened, named))
      fd = UniqueFd();
  }
  if (fd.get() < 0) return fileError("open", path, openError);
  carryOverMode(fd.get(), path);
  if (MaybeError failed = writeAndSync(fd.get(), path, bytes)) {
    ::unlink(temp.c_str());
    return failed;
  }
  if (MaybeError failed = renameIntoPlace(temp, path, split.folder)) return failed;
  if (MaybeError failed = fd.close()) return fileError("close", path, failed->sysErrno);
  return std::nullopt;
}

int removeStaleTemporaries(const std::string& folder) {
  const std::string dirPath = folder.empty() ? "." : folder;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(dirPath.c_str()), ::closedir);
  if (!dir) return 0;
  const int dirFd = ::dirfd(dir.get());
  int removed = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!isTemporaryName(entry->d_name)) continue;
    // Opened for writing: on NFS an exclusive lock is a POSIX write lock, which needs it.
    UniqueFd fd(::openat(dirFd, entry->d_name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    struct stat named {};
    if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its writer is alive
    if (::fstatat(dirFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFile(opened, named))
      continue;
    if (::unlinkat(dirFd, entry->d_name, 0) == 0) ++removed;
  }
  return removed;
}
