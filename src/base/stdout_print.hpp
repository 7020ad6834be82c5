// Printed lines on standard output (the configuration, upload addresses and upload failures),
// written by the line writer thread so that no caller waits on the pipe.
#pragma once

#include <cstdint>
#include <string_view>

// What one request printed: the number of its last line on standard output, which its answer
// waits for (whenStdoutWritten). 0 when it printed nothing, or only lines that were dropped.
struct PrintTicket {
  std::uint64_t lastLine = 0;
};

// Queues text and a line end for standard output, written with one write. Failures and drops are
// counted by the line writer, not reported to the caller.
void printLine(std::string_view text);

// The same, and notes the line on the printer's ticket.
void printLine(std::string_view text, PrintTicket& ticket);
