// Header lookup and the form-file lookup of a request.
#include "http/request.hpp"

#include <charconv>

namespace http {

std::optional<std::string_view> Request::header(std::string_view name) const {
  return findField(headers, name);
}

boost::asio::awaitable<FileLookup> formFile(Request& r, std::string_view field) {
  if (!r.form) {
    std::optional<std::string> contentType;
    if (auto h = r.header("Content-Type")) contentType = std::string(*h);
    // A known length lets the parser size its buffers once; a hint beyond the body bound is
    // no use, as such a body fails on its first read.
    std::uint64_t hint = 0;
    if (auto length = r.header("Content-Length")) {
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), hint);
      if (ec != std::errc() || end != length->data() + length->size() || hint > (256u << 20))
        hint = 0;
    }
    r.form = co_await parseForm(contentType, r.rawQuery, *r.body, hint);
  }
  co_return lookupFile(*r.form, field);
}

}  // namespace http
