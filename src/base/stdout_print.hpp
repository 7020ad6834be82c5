// Printed lines on standard output (the configuration, upload addresses and upload failures),
// written by the line writer thread so that no caller waits on the pipe.
#pragma once

#include <string_view>

// Queues text and a line end for standard output, written with one write. Failures are ignored.
void printLine(std::string_view text);
