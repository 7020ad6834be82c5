// The request loop of a connection: read, check, dispatch, finish; closing with linger.
#include "http/connection.hpp"

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "base/awaitable_bridge.hpp"
#include "base/line_writer.hpp"
#include "base/read_size.hpp"
#include "base/stderr_log.hpp"
#include "http/limits.hpp"
#include "http/request_checks.hpp"
#include "http/request_parser.hpp"
#include "http/session_body.hpp"
#include "http/session_response.hpp"
#include "http/target.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

constexpr std::size_t kIdleBufferBytes = 4096;
constexpr std::size_t kSmallestRead = 512;

std::string remoteText(const tcp::endpoint& peer) {
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  std::string port = std::to_string(peer.port());
  if (address.is_v4()) return address.to_string() + ":" + port;
  return "[" + address.to_string() + "]:" + port;
}

std::optional<std::uint64_t> toStd(const boost::optional<std::uint64_t>& value) {
  if (!value) return std::nullopt;
  return *value;
}

// Lines the request printed reach standard output before its answer goes out, so whoever has the
// answer finds them; the wait is off the thread, on the line writer's word, and ends at once
// when standard output is stalled. A request that printed nothing does not wait.
awaitable<void> printedLinesWritten(const PrintTicket& printed) {
  std::uint64_t line = printed.lastLine;
  if (line == 0) co_return;
  co_await awaitCallback([line](auto written) { whenStdoutWritten(line, std::move(written)); });
}

}  // namespace

std::uint64_t headBudgetBytes() {
  return std::clamp<std::uint64_t>(MemoryBudget::physicalMemory() / kHeadBudgetShare,
                                   kHeadBudgetFloor, kHeadBudgetCeiling);
}

void Connection::reclaim(bool evenBusy) {
  // What it was doing when picked: one that has moved on since (a head begun, a body byte come,
  // a handler started) made progress, and stays.
  Phase picked = phase();
  auto since = this->since();
  asio::post(socket_.get_executor(), [self = shared_from_this(), evenBusy, picked, since] {
    if (!evenBusy && (self->phase() != picked || self->since() != since)) return;
    boost::system::error_code ec;
    self->socket_.close(ec);
  });
}

void Connection::closeIfQuiet(bool evenFresh) {
  asio::post(socket_.get_executor(), [self = shared_from_this(), evenFresh] {
    if (self->phase() != Phase::idle || self->buffer_.size() > 0) return;
    if (!evenFresh && !self->hadRequest_) return;
    // Bytes in the kernel's buffer are a request the client has sent already: it is read and
    // answered. Closing with them unread would reset the connection instead.
    int waiting = 0;
    if (!self->socket_.is_open() ||
        ::ioctl(self->socket_.native_handle(), FIONREAD, &waiting) != 0 || waiting > 0)
      return;
    boost::system::error_code ec;
    self->socket_.close(ec);
  });
}

awaitable<void> Connection::run() {
  boost::system::error_code ec;
  auto peer = socket_.remote_endpoint(ec);
  if (ec) co_return;
  remote_ = remoteText(peer);
  socket_.set_option(asio::socket_base::keep_alive(true), ec);
  int seconds = kKeepAliveSeconds;
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
  socket_.set_option(tcp::no_delay(true), ec);
  // In a stop too: a connection accepted then, or one whose request had come, is answered (with
  // Connection: close); the stop closes the idle ones that have nothing waiting.
  while (co_await serveOne()) {
  }
}

awaitable<bool> Connection::serveOne() {
  RequestParser parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  if (!co_await readHead(parser)) co_return false;

  HeadCheck check = checkRequestHead(
      {parser.version(), parser.chunked(), toStd(parser.content_length()), &parser.fields()});
  if (check.refusal) co_return co_await badRequest(*check.refusal);
  auto target = parseTarget(parser.target());
  if (!target) co_return co_await badRequest("");

  Request request;
  request.method = parser.methodString();
  request.target = parser.target();
  request.path = std::move(target->path);
  request.rawQuery = std::move(target->rawQuery);
  request.hasQuery = target->hasQuery;
  request.schemeAndHost = std::move(target->schemeAndHost);
  request.remoteAddress = remote_;
  request.headers = parser.takeFields();
  SessionBody body(socket_, buffer_, parser, *this, check.expectContinue);
  request.body = &body;
  SessionResponse response(socket_, parser.version(), parser.method() == bhttp::verb::head,
                           parser.keep_alive());
  if (!co_await dispatch(response, request)) co_return false;
  co_await printedLinesWritten(request.printed);
  co_return co_await finish(body, response);
}

awaitable<bool> Connection::readHead(RequestParser& parser) {
  enter(buffer_.size() == 0 ? Phase::idle : Phase::head);
  // The head's share of the budget ends with the head, however it ends.
  struct Release {
    Connection& c;
    ~Release() { c.releaseHead(); }
  } release{*this};
  for (;;) {
    boost::system::error_code ec;
    if (buffer_.size() > 0) {
      buffer_.consume(parser.put(buffer_.data(), ec));
      if (!ec && parser.is_header_done()) {
        hadRequest_ = true;
        enter(Phase::busy);
        co_return true;
      }
      if (ec == bhttp::error::header_limit) {
        co_await sendSimple(431, "431 Request Header Fields Too Large");
        co_await lingerClose();
        co_return false;
      }
      if (ec && ec != bhttp::error::need_more) co_return co_await badRequest("");
    }
    // Idle until the first byte of a head; from then on the head is incomplete since that byte.
    Phase waiting = buffer_.size() == 0 ? Phase::idle : Phase::head;
    if (phase() != waiting) enter(waiting);
    std::size_t room = std::clamp(buffer_.capacity() - buffer_.size(), kSmallestRead, kReadSize);
    if (!co_await headRoom(room)) {
      releaseHead();
      co_await sendSimple(431, "431 Request Header Fields Too Large");
      co_await lingerClose();
      co_return false;
    }
    std::size_t n = co_await socket_.async_read_some(buffer_.prepare(room),
                                                     asio::redirect_error(use_awaitable, ec));
    buffer_.commit(n);
    if (ec) co_return false;  // the client went away, mid-head or between requests
  }
}

awaitable<bool> Connection::headRoom(std::size_t room) {
  // What the buffer holds after the read: flat_buffer grows to the larger of twice its content
  // and the content plus the room.
  std::size_t size = buffer_.size();
  std::size_t after = size + room <= buffer_.capacity() ? buffer_.capacity()
                                                        : std::max(2 * size, size + room);
  std::uint64_t charge = after > kFreeHeadBytes ? after - kFreeHeadBytes : 0;
  if (charge <= headLease_.bytes()) co_return true;
  if (!headLease_) headLease_ = server_.headMemory.lease();
  std::optional<asio::steady_timer> timer;
  for (int attempt = 0;; ++attempt) {
    if (headLease_.tryGrow(charge - headLease_.bytes())) {
      holdHead(headLease_.bytes());
      co_return true;
    }
    if (attempt == kHeadRoomAttempts || server_.stopping.load()) co_return false;
    // The heads that have been coming in longest give way to one that moves.
    if (attempt == 0) {
      std::uint64_t need = charge - headLease_.bytes();
      server_.registry.reclaimHeads(
          std::max(need, server_.headMemory.capacity() / kHeadReclaimShare), this);
    }
    if (!timer) timer.emplace(socket_.get_executor());
    timer->expires_after(kHeadRoomWait);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

void Connection::releaseHead() {
  headLease_ = MemoryBudget::Lease();
  holdHead(0);
}

awaitable<bool> Connection::dispatch(SessionResponse& response, Request& request) {
  bool threw = false;
  try {
    co_await server_.handler(response, request);
  } catch (const std::exception& e) {
    logLine("http: panic serving " + remote_ + ": " + e.what());
    threw = true;
  } catch (...) {
    logLine("http: panic serving " + remote_);
    threw = true;
  }
  if (threw) co_await lingerClose();
  co_return !threw;
}

awaitable<bool> Connection::finish(SessionBody& body, SessionResponse& response) {
  // The answer goes out before any unread body is read away: a client that stalls its body
  // still gets it at once.
  if (!body.done()) {
    auto left = body.remaining();
    if (body.failed() || body.continuePending() || (left && *left > kDrainLimit))
      response.forceClose();
  }
  if (server_.stopping.load()) response.forceClose();
  co_await response.finish();
  if (response.failed()) co_return false;
  if (!response.keepAlive() || body.failed()) {
    co_await lingerClose();
    co_return false;
  }
  if (!body.done() && !co_await body.drain(kDrainLimit)) {
    co_await lingerClose();
    co_return false;
  }
  if (buffer_.size() == 0 && buffer_.capacity() > kIdleBufferBytes) buffer_.shrink_to_fit();
  co_return true;
}

awaitable<bool> Connection::badRequest(std::string_view reason) {
  std::string body = "400 Bad Request";
  if (!reason.empty()) body += std::string(": ") + std::string(reason);
  co_await sendSimple(400, body);
  co_await lingerClose();
  co_return false;
}

awaitable<void> Connection::sendSimple(int status, std::string_view body) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  text.append(body);
  boost::system::error_code ec;
  co_await asio::async_write(socket_, asio::buffer(text), asio::redirect_error(use_awaitable, ec));
}

// Closing with unread input makes the kernel reset the connection, which can destroy an answer
// the client has not read yet; so stop sending, then read away what still comes for a moment.
awaitable<void> Connection::lingerClose() {
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer timer(socket_.get_executor());
  timer.expires_after(kLingerTime);
  // The handler may run after this frame is gone: it keeps the connection it cancels.
  timer.async_wait([self = shared_from_this()](boost::system::error_code e) {
    if (!e) {
      boost::system::error_code ignored;
      self->socket_.cancel(ignored);
    }
  });
  std::vector<char> scratch(kReadSize);
  std::uint64_t dropped = 0;
  while (dropped < kLingerDropLimit) {
    std::size_t n = co_await socket_.async_read_some(asio::buffer(scratch),
                                                     asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    dropped += n;
  }
  timer.cancel();
  socket_.close(ec);
}

}  // namespace http
