// Parsing of media types (Content-Type) and dispositions (Content-Disposition) with their
// parameters.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace http {

struct MediaType {
  std::string type;  // lower case, e.g. "multipart/form-data" or "form-data"
  std::map<std::string, std::string> params;  // keys lower case, values decoded
};

// A media type as in HTTP or a disposition type (one token without "/"), then ";"-separated
// parameters whose values are tokens or quoted strings. RFC 2231 extended parameters
// (name*=UTF-8''%e2%82%ac, name*0=..., name*1*=...) are decoded and take precedence over a
// plain parameter of the same name. Inside quotes a backslash escapes only a special character;
// before anything else it stays literal, so Windows paths such as "C:\dir\a.jpg" survive.
// On "mime: invalid media parameter" the type is still set and the parameters are empty; on the
// other failures both are empty. Every failure is of kind kInvalidInput.
Result<MediaType> parseMediaType(std::string_view text);

}  // namespace http
