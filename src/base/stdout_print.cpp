// Lines for standard output, handed to the line writer.
#include "base/stdout_print.hpp"

#include <string>

#include "base/line_writer.hpp"

namespace {

std::uint64_t queuePrinted(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  return queueLine(Stream::out, std::move(line));
}

}  // namespace

void printLine(std::string_view text) { queuePrinted(text); }

void printLine(std::string_view text, PrintTicket& ticket) {
  // A dropped line (0) leaves the ticket as it was: there is nothing of it to wait for.
  if (std::uint64_t line = queuePrinted(text)) ticket.lastLine = line;
}
