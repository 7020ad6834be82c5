// Status line, headers, content-type inference and the Content-Length or streamed framing.
#include "http/session_response.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <cstdio>
#include <ctime>

#include "http/limits.hpp"
#include "http/sniff.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;
using asio::use_awaitable;

// Gathers a handler's answer in body_ and settles the framing as late as it can: if the header is
// still unsent when finish() ends the answer, the exact length is known; a body past
// kBufferedBodyLimit goes through stream() instead. Once headerSent_ is set, status and headers
// are frozen. A failed send or abandon() sets failed_, after which write(), flush() and finish()
// do nothing. The buffer lists handed to send() only point at body_ and local strings, so these
// must stay unchanged until it returns.
const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
  }
  return "Status";
}

namespace {

// "Mon, 02 Jan 2006 15:04:05 GMT", remade once a second per thread.
const std::string& dateHeader() {
  // Each thread keeps its own copy, so no lock is needed; a later call on the same thread may
  // overwrite the string returned.
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cached = text;
    cachedAt = now;
  }
  return cached;
}

}  // namespace

void SessionResponse::setHeader(std::string_view name, std::string_view value) {
  if (headerSent_) return;
  // A name set twice keeps its first place and spelling and takes the new value, so "content-type"
  // after "Content-Type" adds no second line.
  for (auto& h : headers_) {
    if (beast::iequals(h.first, beast::string_view(name.data(), name.size()))) {
      h.second = value;
      return;
    }
  }
  headers_.emplace_back(name, value);
}

void SessionResponse::write(std::string_view bytes) {
  if (failed_) return;
  if (head_) {
    // Only the bytes the content-type inference looks at are kept.
    if (body_.size() < kSniffLength) body_.append(bytes.substr(0, kSniffLength - body_.size()));
    // Counts all bytes, kept or not, so that a HEAD answer states the full length: three writes of
    // 400 bytes leave 512 in body_ and 1200 here.
    headLength_ += bytes.size();
    return;
  }
  body_.append(bytes);
}

void SessionResponse::writeTaking(std::string& bytes) {
  // The body buffer is empty after each send, and keeps its memory: the two trade places.
  if (!failed_ && !head_ && body_.empty()) body_.swap(bytes);
  else write(bytes);
  bytes.clear();
}

std::string SessionResponse::headerBlock(std::string_view contentLength, bool chunked) {
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += std::to_string(status_);
  out += ' ';
  out += reasonPhrase(status_);
  out += "\r\n";
  bool hasType = false;
  for (const auto& [name, value] : headers_) {
    if (beast::iequals(name, "Content-Type")) hasType = true;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  // An empty 404 gets no type, an empty 200 does. When streaming, the guess rests on the first
  // piece, so this must run before body_ is cleared.
  if (!hasType && (status_ == 200 || !body_.empty())) {
    out += "Content-Type: ";
    out += sniffContentType(std::string_view(body_).substr(0, kSniffLength));
    out += "\r\n";
  }
  out += "Date: ";
  out += dateHeader();
  out += "\r\n";
  if (!contentLength.empty()) {
    out += "Content-Length: ";
    out += contentLength;
    out += "\r\n";
  }
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  // Only a departure from the version's default is stated: 1.1 keeps the connection open, 1.0
  // closes it.
  if (!keepAlive_) {
    if (version_ >= 11) out += "Connection: close\r\n";
  } else if (version_ < 11) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

awaitable<void> SessionResponse::send(std::vector<asio::const_buffer> buffers) {
  boost::system::error_code ec;
  co_await asio::async_write(socket_, buffers, asio::redirect_error(use_awaitable, ec));
  if (ec) failed_ = true;
}

void SessionResponse::abandon() {
  failed_ = true;
  boost::system::error_code ec;
  socket_.cancel(ec);  // a write the client does not read ends with operation_aborted
}

awaitable<void> SessionResponse::flush() {
  // A small body stays buffered even when flushed, so a short answer can still get a
  // Content-Length.
  if (failed_ || head_ || body_.size() <= kBufferedBodyLimit) co_return;
  co_await stream();
}

awaitable<void> SessionResponse::stream() {
  std::string header;
  if (!headerSent_) {
    chunked_ = version_ >= 11;
    if (!chunked_)
      keepAlive_ = false;  // HTTP/1.0: the end of the body is the end of the connection
    // Has to follow the keepAlive_ change, since the Connection line depends on it.
    header = headerBlock({}, chunked_);
    headerSent_ = true;
  }
  std::string frame;
  std::vector<asio::const_buffer> buffers;
  if (!header.empty()) buffers.push_back(asio::buffer(header));
  appendBody(buffers, frame);
  co_await send(std::move(buffers));
  body_.clear();
}

void SessionResponse::appendBody(std::vector<asio::const_buffer>& buffers, std::string& frame) {
  // A chunk of size zero would end the body early, so an empty buffer adds none.
  if (body_.empty()) return;
  if (!chunked_) {
    buffers.push_back(asio::buffer(body_));
    return;
  }
  char size[24];
  // The size line is in hex: 40000 bytes give "9c40".
  int n = std::snprintf(size, sizeof size, "%zx\r\n", body_.size());
  frame.assign(size, static_cast<std::size_t>(n));
  buffers.push_back(asio::buffer(frame));
  buffers.push_back(asio::buffer(body_));
  buffers.push_back(asio::buffer("\r\n", 2));
}

awaitable<void> SessionResponse::finish() {
  if (failed_) co_return;
  // A body past the limit is streamed whether or not the handler flushed.
  if (!headerSent_ && !head_ && body_.size() > kBufferedBodyLimit) co_await stream();
  if (failed_) co_return;
  if (!headerSent_) {
    std::size_t length = head_ ? headLength_ : body_.size();
    std::string header = headerBlock(std::to_string(length), false);
    headerSent_ = true;
    std::vector<asio::const_buffer> buffers{asio::buffer(header)};
    if (!head_ && !body_.empty()) buffers.push_back(asio::buffer(body_));
    co_await send(std::move(buffers));
    co_return;
  }
  std::string frame;
  std::vector<asio::const_buffer> buffers;
  appendBody(buffers, frame);
  // Ends a chunked body; over HTTP/1.0 with nothing left to send, closing the connection marks the
  // end.
  if (chunked_) buffers.push_back(asio::buffer("0\r\n\r\n", 5));
  if (!buffers.empty()) co_await send(std::move(buffers));
  body_.clear();
}

}  // namespace http
