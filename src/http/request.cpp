// Header lookup of a request.
#include "http/request.hpp"

namespace http {

std::optional<std::string_view> Request::header(std::string_view name) const {
  return findField(headers, name);
}

}  // namespace http
