// Lines for standard output, handed to the line writer.
#include "base/stdout_print.hpp"

#include <string>

#include "base/line_writer.hpp"

void printLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  queueLine(Stream::out, std::move(line));
}
