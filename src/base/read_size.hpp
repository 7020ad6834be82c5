// The one size of a read from a socket or a file: large enough that a system call per read is
// cheap next to copying the bytes, small enough to keep per connection.
#pragma once

#include <cstddef>

constexpr std::size_t kReadSize = 64 * 1024;
