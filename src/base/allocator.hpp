// How the C allocator keeps memory between requests.
#pragma once

// Keeps freed memory of the size one image request uses (tens of megabytes per thread) mapped
// for the next request, instead of handing it back to the system after each one and faulting it
// in and zeroing it afresh. Blocks of 32 MiB and more are still mapped and unmapped on their
// own. Call once at start, before other threads run.
void keepRequestMemory();
