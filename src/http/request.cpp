// Header lookup and the form-file lookup of a request.
#include "http/request.hpp"

namespace http {

std::optional<std::string_view> Request::header(std::string_view name) const {
  return findField(headers, name);
}

boost::asio::awaitable<FileLookup> formFile(Request& r, std::string_view field) {
  if (!r.form) {
    std::optional<std::string> contentType;
    if (auto h = r.header("Content-Type")) contentType = std::string(*h);
    // A known length lets the parser size its buffers once.
    r.form =
        co_await parseForm(contentType, r.rawQuery, *r.body, r.body->declaredLength().value_or(0));
  }
  co_return lookupFile(*r.form, field);
}

}  // namespace http
