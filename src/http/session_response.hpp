// The answer of the request a connection is serving. Bodies of at most kBufferedBodyLimit bytes
// go out whole with Content-Length; larger ones chunked to HTTP/1.1 and delimited by closing to
// HTTP/1.0, from the first flush or else at the end.
#pragma once

#include "base/awaitable.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <vector>

#include "http/limits.hpp"
#include "http/response_writer.hpp"

namespace http {

// "Not Found" for 404; "Status" for codes this server does not send.
const char* reasonPhrase(int status);

class SessionResponse final : public ResponseWriter {
 public:
  SessionResponse(boost::asio::ip::tcp::socket& socket, unsigned version, bool head, bool keepAlive)
      : socket_(socket), version_(version), head_(head), keepAlive_(keepAlive) {}

  void setStatus(int status) override {
    if (!headerSent_) status_ = status;
  }
  void setHeader(std::string_view name, std::string_view value) override;
  void write(std::string_view bytes) override;
  void writeTaking(std::string& bytes) override;
  boost::asio::awaitable<void> flush() override;
  bool failed() const override { return failed_; }
  void abandon() override;

  // Sends what is left; afterwards the connection stays usable when keepAlive() is true.
  boost::asio::awaitable<void> finish();
  void forceClose() { keepAlive_ = false; }
  bool keepAlive() const { return keepAlive_ && !failed_; }

 private:
  std::string headerBlock(std::string_view contentLength, bool chunked);
  boost::asio::awaitable<void> send(std::vector<boost::asio::const_buffer> buffers);
  // Sends the header of a streamed answer (once) and the buffered body.
  boost::asio::awaitable<void> stream();
  // Adds the buffered body: as one chunk (its size line kept in frame) when chunked.
  void appendBody(std::vector<boost::asio::const_buffer>& buffers, std::string& frame);

  boost::asio::ip::tcp::socket& socket_;
  unsigned version_;
  bool head_;
  bool keepAlive_;
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  std::size_t headLength_ = 0;
  bool headerSent_ = false;
  bool chunked_ = false;
  bool failed_ = false;
};

}  // namespace http
