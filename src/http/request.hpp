// The request as handlers and the router see it, without the HTTP machinery under it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/stdout_print.hpp"
#include "http/body_source.hpp"
#include "http/fields.hpp"

namespace http {

struct Request {
  std::string method;         // as received, letter case kept
  std::string target;         // the request target exactly as in the request line
  std::string path;           // the percent-decoded path of the target
  std::string rawQuery;       // the text after "?", without it
  bool hasQuery = false;      // the target held a "?" (possibly with an empty query)
  std::string schemeAndHost;  // "http://host" for an absolute-form target, else empty
  std::string remoteAddress;  // "192.0.2.7:51234" or "[2001:db8::7]:51234"
  Fields headers;
  std::map<std::string, std::string> vars;  // path variables of the matched route
  BodySource* body = nullptr;               // read by the handler that wants it (see http/form.hpp)
  // What the handlers printed on standard output, which the answer waits for. Printing is no
  // change to the request, so a handler given it read-only may print too.
  mutable PrintTicket printed;

  // The first header of that name, compared without regard to letter case.
  std::optional<std::string_view> header(std::string_view name) const;
};

}  // namespace http
