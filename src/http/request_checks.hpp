// The rules a parsed request head must meet before the router sees it, as one pure function.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "http/fields.hpp"
#include "http/limits.hpp"

namespace http {

// What the parser found in the request line and header block.
struct RequestHead {
  unsigned version = 11;  // 10 or 11 for the versions served
  bool chunked = false;   // the last transfer coding is chunked
  std::optional<std::uint64_t> contentLength;
  const Fields* fields = nullptr;
};

struct HeadCheck {
  // Set when the request is answered with 400 and the connection closed: the reason after
  // "400 Bad Request: " (empty for the bare status).
  std::optional<std::string_view> refusal;
  bool expectContinue = false;  // an HTTP/1.1 client waits for "100 Continue" before its body
  bool bodyTooLarge = false;    // the declared length passes kBodyLimit: the first read fails
};

HeadCheck checkRequestHead(const RequestHead& head);

}  // namespace http
