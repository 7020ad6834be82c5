// The allocator's thresholds, set through glibc's mallopt.
#include "base/allocator.hpp"

#include <malloc.h>

#include "base/limits.hpp"

void keepRequestMemory() {
  ::mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
}
