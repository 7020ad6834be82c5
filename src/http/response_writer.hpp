// The answer as handlers and the router see it: a buffered body with an optional status and
// headers.
#pragma once

#include "base/awaitable.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>

namespace http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Takes effect only before the first byte of the answer has been sent.
  virtual void setStatus(int status) = 0;
  virtual void setHeader(std::string_view name, std::string_view value) = 0;

  // Appends to the body buffer; nothing is sent until flush() or the end of the handler.
  virtual void write(std::string_view bytes) = 0;
  void write(const void* data, std::size_t size) {
    write(std::string_view(static_cast<const char*>(data), size));
  }
  // The same as write(bytes), but may take the string's memory instead of copying the bytes.
  // bytes is left empty, perhaps with memory the writer held, for the caller to fill again.
  virtual void writeTaking(std::string& bytes) {
    write(bytes);
    bytes.clear();
  }

  // Sends the buffered body once it holds more than 2048 bytes: the header goes first (chunked to
  // HTTP/1.1, close-delimited to HTTP/1.0), then the buffer. Smaller bodies wait for the end.
  virtual boost::asio::awaitable<void> flush() = 0;

  // True once a send has failed (the client went away); later writes are dropped.
  virtual bool failed() const = 0;

  // Gives the answer up, on the connection's own thread: a send in progress ends and fails,
  // later writes are dropped, and the connection closes after the handler.
  virtual void abandon() {}
};

}  // namespace http
