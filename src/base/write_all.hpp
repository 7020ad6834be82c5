// Writing a whole buffer to a descriptor, across short writes and interruptions.
#pragma once

#include <string_view>

// Writes every byte of text to fd; false when a write fails (the rest is then dropped).
bool writeAll(int fd, std::string_view text);
