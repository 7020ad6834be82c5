// A request parser over Beast's basic_parser that keeps fields of any length in plain strings
// and writes body bytes straight into the reader's buffer.
#pragma once

#include "base/awaitable.hpp"

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/fields.hpp"

namespace http {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  boost::beast::http::verb method() const { return method_; }
  const std::string& methodString() const { return methodString_; }
  const std::string& target() const { return target_; }
  unsigned version() const { return version_; }
  const Fields& fields() const { return fields_; }
  Fields takeFields() { return std::move(fields_); }
  // The first field of that name, without regard to letter case.
  std::optional<std::string_view> field(std::string_view name) const;

  // Where the next body bytes go; the parser stops with need_buffer when it is full.
  void setBodyBuffer(char* data, std::size_t size) {
    bodyData_ = data;
    bodyRoom_ = size;
  }
  std::size_t bodyRoom() const { return bodyRoom_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb method, string_view methodString,
                       string_view target, int version, error_code&) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  boost::beast::http::verb method_ = boost::beast::http::verb::unknown;
  std::string methodString_;
  std::string target_;
  unsigned version_ = 11;
  Fields fields_;
  char* bodyData_ = nullptr;
  std::size_t bodyRoom_ = 0;
};

}  // namespace http
