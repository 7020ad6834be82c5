// Request-target parsing.
#include "http/target.hpp"

#include <cctype>

#include "http/path.hpp"

namespace http {

// Splits a request target from the outside in: first any scheme and host, then the query, and last
// the path, which alone is decoded.
std::optional<Target> parseTarget(std::string_view target) {
  Target out;
  if (target == "*") {
    out.path = "*";
    return out;
  }
  std::string_view rest = target;
  if (rest.empty()) return std::nullopt;
  if (rest.front() != '/') {
    std::size_t colon = rest.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (char c : rest.substr(0, colon))
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
        return std::nullopt;
    std::size_t pathStart = rest.find_first_of("/?", colon + 3);
    if (pathStart == std::string_view::npos) pathStart = rest.size();
    out.schemeAndHost = std::string(rest.substr(0, pathStart));
    rest = rest.substr(pathStart);
  }
  std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    out.hasQuery = true;
    out.rawQuery = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  // Decoding comes after the split, so "/a%3Fb" is a path containing "?" and not a query.
  auto decoded = percentDecode(rest);
  if (!decoded) return std::nullopt;
  out.path = std::move(*decoded);
  return out;
}

}  // namespace http
