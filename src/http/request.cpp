// Header lookup and the form-file lookup of a request.
#include "http/request.hpp"

#include <strings.h>

namespace http {

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0)
      return value;
  return std::nullopt;
}

boost::asio::awaitable<FileLookup> formFile(Request& r, std::string_view field) {
  if (!r.form) {
    std::optional<std::string> contentType;
    if (auto h = r.header("Content-Type")) contentType = std::string(*h);
    r.form = co_await parseForm(contentType, r.rawQuery, *r.body);
  }
  co_return lookupFile(*r.form, field);
}

}  // namespace http
