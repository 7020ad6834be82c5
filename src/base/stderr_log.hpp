// The standard logger: dated lines on standard error (the request log, server failures and the
// fatal line), written by the line writer thread.
#pragma once

#include <string>
#include <string_view>

// Queues "YYYY/MM/DD hh:mm:ss " in local time, the message and a line end (unless the message
// already ends with one) for standard error.
void logLine(std::string_view message);

// The same line, ready to write.
std::string stampedLine(std::string_view message);

// Starts the line writer now (see startLineWriter).
void startLogWriter();

// Writes the queued lines, then logs the message and ends the process with exit status 1; a
// stalled standard error holds it twice kLineFlushBound at most.
[[noreturn]] void logFatal(std::string_view message);
