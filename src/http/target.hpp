// Splitting a request target into its decoded path, its query and, in absolute form, its origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

struct Target {
  std::string path;      // percent-decoded
  std::string rawQuery;  // as received, without the "?"
  bool hasQuery = false;
  std::string schemeAndHost;  // "http://example.com" for an absolute-form target
};

// Accepts origin form ("/a?b"), absolute form ("http://host/a?b") and "*"; nullopt for anything
// else or a path with a malformed percent escape.
std::optional<Target> parseTarget(std::string_view target);

}  // namespace http
