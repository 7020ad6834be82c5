// Writing a whole buffer to a descriptor, across short writes and interruptions.
#pragma once

#include <string_view>

#include "base/error.hpp"

// The text of writeAll's failure when a write stored nothing without an error, as on a full
// device (kind kLimit, no errno).
inline constexpr std::string_view kShortWrite = "short write";

// Writes every byte of text to fd, waiting for room on a non-blocking one. Gives none when all
// was written, else the failed write's errno as a kSystem error with its reason as text, or the
// kLimit error kShortWrite; the rest is then dropped.
MaybeError writeAll(int fd, std::string_view text);
