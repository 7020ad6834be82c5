// The body of the request a connection is serving, read on demand through the connection's
// parser.
#pragma once

#include "base/awaitable.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>

#include "http/body_source.hpp"
#include "http/connection_registry.hpp"
#include "http/request_parser.hpp"
#include "http/socket_buffer.hpp"

namespace http {

class SessionBody final : public BodySource {
 public:
  SessionBody(boost::asio::ip::tcp::socket& socket, SocketBuffer& buffer,
              RequestParser& parser, Reclaimable& state, bool expectContinue)
      : socket_(socket),
        buffer_(buffer),
        parser_(parser),
        state_(state),
        expectContinue_(expectContinue) {}

  boost::asio::awaitable<BodyRead> readSome(std::span<char> buf) override;

  // A length beyond the body bound is no use to the reader: such a body fails on its first read.
  std::optional<std::uint64_t> declaredLength() const override;

  bool continuePending() const { return expectContinue_ && !continueSent_; }
  bool failed() const { return failed_; }
  bool done() const { return parser_.is_done(); }
  // What is left of a body of known length; none for a chunked one.
  std::optional<std::uint64_t> remaining() const;

  // Reads and drops what is left of the body, up to limit bytes; true when it ended.
  boost::asio::awaitable<bool> drain(std::uint64_t limit);

 private:
  boost::asio::awaitable<BodyRead> readRaw(std::span<char> buf);

  boost::asio::ip::tcp::socket& socket_;
  SocketBuffer& buffer_;
  RequestParser& parser_;
  Reclaimable& state_;
  bool expectContinue_;
  bool continueSent_ = false;
  bool failed_ = false;
  bool begun_ = false;  // the first read has started: the body's rate counts from there
  std::uint64_t consumed_ = 0;
};

}  // namespace http
