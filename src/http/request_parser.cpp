// RequestParser callbacks.
#include "http/request_parser.hpp"

#include <boost/beast/http/error.hpp>
#include <cstring>

namespace http {

// Copies what Beast's parser reports into strings of its own, since the views passed in last only
// for the callback. Body bytes go instead to the buffer last given to setBodyBuffer(), which must
// have room before a body can advance.
std::optional<std::string_view> RequestParser::field(std::string_view name) const {
  return findField(fields_, name);
}

void RequestParser::on_request_impl(boost::beast::http::verb method, string_view methodString,
                                    string_view target, int version, error_code&) {
  method_ = method;
  methodString_.assign(methodString.data(), methodString.size());
  target_.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = boost::beast::http::error::bad_version;
}

void RequestParser::on_field_impl(boost::beast::http::field, string_view name, string_view value,
                                  error_code&) {
  fields_.emplace_back(std::string(name.data(), name.size()),
                       std::string(value.data(), value.size()));
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  if (bodyRoom_ == 0) {
    ec = boost::beast::http::error::need_buffer;
    return 0;
  }
  // A short count leaves the rest with Beast: given 25 bytes and room for 10, this takes 10, and
  // the next call stops with need_buffer until setBodyBuffer() gives more room.
  std::size_t n = std::min(body.size(), bodyRoom_);
  std::memcpy(bodyData_, body.data(), n);
  bodyData_ += n;
  bodyRoom_ -= n;
  return n;
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return on_body_impl(body, ec);
}

}  // namespace http
