// The allocator's thresholds, set through glibc's mallopt.
#include "base/allocator.hpp"

#include <malloc.h>

namespace {

// glibc's own limit for the threshold it adapts by itself.
constexpr int kMmapThresholdBytes = 32 << 20;
// Free memory at the top of a heap is returned beyond this: more than one large request frees.
constexpr int kTrimThresholdBytes = 64 << 20;

}  // namespace

void keepRequestMemory() {
  ::mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
}
