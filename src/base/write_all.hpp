// Writing a whole buffer to a descriptor, across short writes and interruptions.
#pragma once

#include <string_view>

// writeAll's result when a write stored nothing without an error, as on a full device.
inline constexpr int kWroteNothing = -1;

// Writes every byte of text to fd. Gives 0 when all was written, else the errno of the failed
// write or kWroteNothing; the rest is then dropped.
int writeAll(int fd, std::string_view text);
