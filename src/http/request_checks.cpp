// Version, Host, Transfer-Encoding, Expect and the body bound of a request head.
#include "http/request_checks.hpp"

#include <algorithm>
#include <cctype>

#include "http/limits.hpp"

namespace http {

namespace {

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::size_t countFields(const Fields& fields, std::string_view name) {
  return static_cast<std::size_t>(std::count_if(
      fields.begin(), fields.end(), [&](const auto& f) { return equalsNoCase(f.first, name); }));
}

}  // namespace

HeadCheck checkRequestHead(const RequestHead& head) {
  static const Fields kNoFields;
  const Fields& fields = head.fields ? *head.fields : kNoFields;
  HeadCheck check;
  if (head.version != 10 && head.version != 11) {
    check.refusal = "unsupported protocol version";
    return check;
  }
  // A coding other than a final chunked leaves the body's end unknown: the bytes would be taken
  // for the next request.
  if (countFields(fields, "Transfer-Encoding") > 0 && !head.chunked) {
    check.refusal = "unsupported transfer encoding";
    return check;
  }
  std::size_t hosts = countFields(fields, "Host");
  if (head.version == 11 && hosts == 0) {
    check.refusal = "missing required Host header";
    return check;
  }
  // Two Host fields name no one origin (RFC 9112, section 3.2).
  if (hosts > 1) {
    check.refusal = "too many Host headers";
    return check;
  }
  if (auto expect = findField(fields, "Expect"))
    check.expectContinue = head.version >= 11 && equalsNoCase(*expect, "100-continue");
  check.bodyTooLarge = head.contentLength && *head.contentLength > kBodyLimit;
  return check;
}

}  // namespace http
