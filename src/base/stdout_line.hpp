// Lines on standard output, each produced by one write so concurrent lines never mix.
#pragma once

#include <string_view>

// Writes text and a line end to standard output in one write. Failures are ignored.
void printLine(std::string_view text);
