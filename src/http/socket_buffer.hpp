// The buffer a connection reads into: large blocks are mapped pages of their own, so that the
// memory of a long request head goes back to the system when it is freed, whichever thread
// frees it, and what heads hold stays what the head budget counts.
#pragma once

#include <sys/mman.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace http {

template <class T>
struct PagesForLargeBlocks {
  using value_type = T;
  // Below this a block comes from malloc: most requests fit, and mapping costs system calls.
  static constexpr std::size_t kMappedBytes = 128 * 1024;

  PagesForLargeBlocks() = default;
  template <class U>
  PagesForLargeBlocks(const PagesForLargeBlocks<U>&) noexcept {}

  T* allocate(std::size_t n) {
    std::size_t bytes = n * sizeof(T);
    if (bytes >= kMappedBytes) {
      void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      return static_cast<T*>(p);
    }
    if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return static_cast<T*>(p);
    throw std::bad_alloc();
  }
  void deallocate(T* p, std::size_t n) noexcept {
    std::size_t bytes = n * sizeof(T);
    if (bytes >= kMappedBytes) {
      ::munmap(p, bytes);
    } else {
      std::free(p);
    }
  }
  template <class U>
  bool operator==(const PagesForLargeBlocks<U>&) const noexcept {
    return true;
  }
};

using SocketBuffer = boost::beast::basic_flat_buffer<PagesForLargeBlocks<char>>;

}  // namespace http
