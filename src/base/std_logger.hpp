// The standard logger: dated lines on standard error, one write each, one at a time.
#pragma once

#include <string_view>

// Writes "YYYY/MM/DD hh:mm:ss " in local time, the message and a line end (unless the message
// already ends with one) to standard error.
void logLine(std::string_view message);

// Starts the writer thread now rather than with the first line, so that logging later never has
// to create a thread (when the process may be short of memory or descriptors).
void startLogWriter();

// Logs the message and ends the process with exit status 1.
[[noreturn]] void logFatal(std::string_view message);
