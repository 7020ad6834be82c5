// File reads over POSIX calls, each descriptor owned by a small guard.
#include "base/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "base/compute_pool.hpp"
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

namespace {

// Fills buf from the file's offset `at` until it is full or the file ends: how much it holds.
Result<std::size_t> preadFully(int fd, std::span<std::uint8_t> buf, std::size_t at,
                               std::string_view shownName) {
  std::size_t have = 0;
  while (have < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + have, buf.size() - have, static_cast<off_t>(at + have));
    int err = errno;
    if (n < 0 && err == EINTR) continue;
    if (n < 0) return {have, fileError("read", shownName, err)};
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  return {have, std::nullopt};
}

// Reads the file's first size bytes into out, in pieces on the pool's threads: copying a large
// file out of the page cache is then as fast as the cores together copy. The bytes read up to
// the first failure or short piece (a file that shrank meanwhile) and that failure.
BytesRead readPieces(int fd, std::string_view shownName, std::vector<std::uint8_t> out,
                     std::size_t size, ComputePool& pool) {
  std::size_t count = (size + kParallelReadPieceBytes - 1) / kParallelReadPieceBytes;
  std::vector<Result<std::size_t>> pieces(count);
  pool.parallelFor(count, [&](std::size_t i) {
    std::size_t at = i * kParallelReadPieceBytes;
    std::size_t n = std::min(kParallelReadPieceBytes, size - at);
    pieces[i] = preadFully(fd, std::span(out).subspan(at, n), at, shownName);
  });
  BytesRead read{std::move(out), std::nullopt};
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t at = i * kParallelReadPieceBytes;
    bool whole = pieces[i].value == std::min(kParallelReadPieceBytes, size - at);
    if (pieces[i].error || !whole) {
      read.value.resize(at + pieces[i].value);
      read.error = std::move(pieces[i].error);
      return read;
    }
  }
  return read;
}

}  // namespace

BytesRead readWholeFile(const std::string& path, const std::string& shownName,
                        const ReadBuffer& buffer, ComputePool* pool) {
  BytesRead out;
  UniqueFd fd = openForRead(path, shownName, out.error);
  if (out.error) return out;
  std::size_t size = regularSize(fd.get());
  // One byte more than the size, so that the read which finds the end needs no growth.
  out.value = buffer(size + 1);
  if (out.value.size() < size + 1) out.value.resize(size + 1);
  std::size_t at = 0;
  if (pool && size >= 2 * kParallelReadPieceBytes) {
    out = readPieces(fd.get(), shownName, std::move(out.value), size, *pool);
    if (out.error || out.value.size() < size) return out;
    // The rest, if the file grew since it was measured.
    at = size;
    out.value.resize(size + 1);
    if (::lseek(fd.get(), static_cast<off_t>(size), SEEK_SET) < 0) {
      out.value.resize(size);
      out.error = fileError("read", shownName, errno);
      return out;
    }
  }
  out.error = readFrom(fd.get(), shownName, out.value, at);
  return out;
}
