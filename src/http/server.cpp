// Listener and connection sessions on Boost.Asio coroutines, with Beast's parser for requests.
#include "http/server.hpp"

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "base/compute_pool.hpp"
#include "base/span_text.hpp"
#include "base/std_logger.hpp"
#include "base/sys_error.hpp"
#include "http/path.hpp"
#include "http/request_parser.hpp"
#include "http/sniff.hpp"
#include "http/target.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

constexpr std::size_t kHeaderLimit = 1048576 + 4096;
constexpr std::uint64_t kBodyLimit = 256ull << 20;  // an upload body beyond this is refused
constexpr std::uint64_t kDrainLimit = 256ull
                                      << 10;  // unread body rest read away to keep the connection
constexpr std::size_t kBufferedBodyLimit = 2048;  // larger bodies are streamed
constexpr int kKeepAliveSeconds = 180;
constexpr std::size_t kReadBufferBytes = 64 * 1024;
constexpr std::size_t kIdleBufferBytes = 4096;
constexpr const char* kBodyTooLarge = "http: request body too large";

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

// "Mon, 02 Jan 2006 15:04:05 GMT", remade once a second per thread.
const std::string& dateHeader() {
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

std::string remoteText(const tcp::endpoint& peer) {
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  std::string port = std::to_string(peer.port());
  if (address.is_v4()) return address.to_string() + ":" + port;
  return "[" + address.to_string() + "]:" + port;
}

bool isTemporaryAcceptError(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return ec.category() == boost::system::system_category();
  }
  return false;
}

class Connection;

// The body of the current request, read on demand through the connection's parser.
class SessionBody final : public BodySource {
 public:
  SessionBody(Connection& connection, RequestParser& parser, bool expectContinue)
      : connection_(connection), parser_(parser), expectContinue_(expectContinue) {}

  awaitable<BodyRead> readSome(std::span<char> buf) override;

  // A length beyond the body bound is no use to the reader: such a body fails on its first read.
  std::optional<std::uint64_t> declaredLength() const override {
    auto length = parser_.content_length();
    if (!length || *length > kBodyLimit) return std::nullopt;
    return *length;
  }

  bool continuePending() const { return expectContinue_ && !continueSent_; }
  bool failed() const { return failed_; }
  bool done() const { return parser_.is_done(); }
  std::uint64_t consumed() const { return consumed_; }

  // Reads and drops what is left of the body, up to limit bytes; true when it ended.
  awaitable<bool> drain(std::uint64_t limit);

 private:
  awaitable<BodyRead> readRaw(std::span<char> buf);

  Connection& connection_;
  RequestParser& parser_;
  bool expectContinue_;
  bool continueSent_ = false;
  bool failed_ = false;
  std::uint64_t consumed_ = 0;
};

// The answer of the current request. Small bodies go out whole with Content-Length; larger
// ones are streamed once they pass kBufferedBodyLimit.
class SessionResponse final : public ResponseWriter {
 public:
  SessionResponse(Connection& connection, unsigned version, bool head, bool keepAlive)
      : connection_(connection), version_(version), head_(head), keepAlive_(keepAlive) {}

  void setStatus(int status) override {
    if (!headerSent_) status_ = status;
  }
  void setHeader(std::string_view name, std::string_view value) override {
    if (headerSent_) return;
    for (auto& h : headers_) {
      if (beast::iequals(h.first, beast::string_view(name.data(), name.size()))) {
        h.second = value;
        return;
      }
    }
    headers_.emplace_back(name, value);
  }
  void write(std::string_view bytes) override {
    if (failed_) return;
    if (head_) {
      if (body_.size() < 512) body_.append(bytes.substr(0, 512 - body_.size()));
      headLength_ += bytes.size();
      return;
    }
    body_.append(bytes);
  }
  awaitable<void> flush() override;
  bool failed() const override { return failed_; }

  // Sends what is left; afterwards the connection stays usable when keepAlive() is true.
  awaitable<void> finish();
  void forceClose() { keepAlive_ = false; }
  bool keepAlive() const { return keepAlive_ && !failed_; }
  bool headerSent() const { return headerSent_; }

 private:
  std::string headerBlock(std::string_view contentLength, bool chunked);
  awaitable<void> send(std::vector<asio::const_buffer> buffers);
  // Adds the buffered body: as one chunk (its size line kept in frame) when chunked.
  void appendBody(std::vector<asio::const_buffer>& buffers, std::string& frame);

  Connection& connection_;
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

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const Handler& handler)
      : socket_(std::move(socket)), handler_(handler) {}

  awaitable<void> run();

  tcp::socket& socket() { return socket_; }
  beast::flat_buffer& buffer() { return buffer_; }
  const std::string& remote() const { return remote_; }

 private:
  awaitable<bool> serveOne();
  awaitable<void> sendSimple(int status, std::string_view body);
  awaitable<void> lingerClose();

  tcp::socket socket_;
  beast::flat_buffer buffer_;
  const Handler& handler_;
  std::string remote_;
};

awaitable<BodyRead> SessionBody::readSome(std::span<char> buf) {
  if (failed_) co_return BodyRead{0, makeError(kBodyTooLarge)};
  if (parser_.content_length() && *parser_.content_length() > kBodyLimit) {
    failed_ = true;
    co_return BodyRead{0, makeError(kBodyTooLarge)};
  }
  if (continuePending()) {
    continueSent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    boost::system::error_code ec;
    co_await asio::async_write(connection_.socket(),
                               asio::buffer(kContinue.data(), kContinue.size()),
                               asio::redirect_error(use_awaitable, ec));
    if (ec) {
      failed_ = true;
      co_return BodyRead{0, makeError(ec.message())};
    }
  }
  BodyRead got = co_await readRaw(buf);
  if (!got.error && consumed_ > kBodyLimit) {
    failed_ = true;
    co_return BodyRead{0, makeError(kBodyTooLarge)};
  }
  co_return got;
}

awaitable<BodyRead> SessionBody::readRaw(std::span<char> buf) {
  if (buf.empty()) co_return BodyRead{};
  // Beast reads at most what the buffer has room for: without room, a system call per 512
  // bytes of an upload. Idle connections give the room back after their request.
  if (connection_.buffer().capacity() < kReadBufferBytes)
    connection_.buffer().reserve(kReadBufferBytes);
  while (!parser_.is_done()) {
    parser_.setBodyBuffer(buf.data(), buf.size());
    boost::system::error_code ec;
    co_await bhttp::async_read_some(connection_.socket(), connection_.buffer(), parser_,
                                    asio::redirect_error(use_awaitable, ec));
    std::size_t n = buf.size() - parser_.bodyRoom();
    parser_.setBodyBuffer(nullptr, 0);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      failed_ = true;
      if (ec == bhttp::error::partial_message || ec == asio::error::eof)
        co_return BodyRead{n, makeError("unexpected EOF")};
      co_return BodyRead{n, makeError(ec.message())};
    }
    if (n > 0) {
      consumed_ += n;
      co_return BodyRead{n, std::nullopt};
    }
  }
  co_return BodyRead{};
}

awaitable<bool> SessionBody::drain(std::uint64_t limit) {
  if (failed_) co_return false;
  if (parser_.is_done()) co_return true;
  if (continuePending()) co_return false;  // the client waits for our word before it sends
  if (parser_.content_length() && *parser_.content_length() - consumed_ > limit) co_return false;
  std::vector<char> scratch(16384);
  std::uint64_t dropped = 0;
  while (!parser_.is_done()) {
    BodyRead got = co_await readRaw(scratch);
    if (got.error) co_return false;
    dropped += got.bytes;
    if (dropped > limit) co_return false;
  }
  co_return true;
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
  if (!hasType && (status_ == 200 || !body_.empty())) {
    out += "Content-Type: ";
    out += sniffContentType(std::string_view(body_).substr(0, 512));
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
  co_await asio::async_write(connection_.socket(), buffers,
                             asio::redirect_error(use_awaitable, ec));
  if (ec) failed_ = true;
}

awaitable<void> SessionResponse::flush() {
  if (failed_ || head_ || body_.size() <= kBufferedBodyLimit) co_return;
  std::string header;
  if (!headerSent_) {
    chunked_ = version_ >= 11;
    if (!chunked_)
      keepAlive_ = false;  // HTTP/1.0: the end of the body is the end of the connection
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
  if (body_.empty()) return;
  if (!chunked_) {
    buffers.push_back(asio::buffer(body_));
    return;
  }
  char size[24];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", body_.size());
  frame.assign(size, static_cast<std::size_t>(n));
  buffers.push_back(asio::buffer(frame));
  buffers.push_back(asio::buffer(body_));
  buffers.push_back(asio::buffer("\r\n", 2));
}

awaitable<void> SessionResponse::finish() {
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
  if (chunked_) buffers.push_back(asio::buffer("0\r\n\r\n", 5));
  if (!buffers.empty()) co_await send(std::move(buffers));
  body_.clear();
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
  timer.expires_after(std::chrono::milliseconds(500));
  timer.async_wait([this](boost::system::error_code e) {
    if (!e) {
      boost::system::error_code ignored;
      socket_.cancel(ignored);
    }
  });
  std::vector<char> scratch(65536);
  std::uint64_t dropped = 0;
  while (dropped < (64ull << 20)) {
    std::size_t n = co_await socket_.async_read_some(asio::buffer(scratch),
                                                     asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    dropped += n;
  }
  timer.cancel();
  socket_.close(ec);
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
  while (co_await serveOne()) {
  }
}

// Serves one request; false when the connection is to be closed.
awaitable<bool> Connection::serveOne() {
  RequestParser parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  boost::system::error_code ec;
  co_await bhttp::async_read_header(socket_, buffer_, parser,
                                    asio::redirect_error(use_awaitable, ec));
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      co_await sendSimple(431, "431 Request Header Fields Too Large");
      co_await lingerClose();
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      co_await sendSimple(400, "400 Bad Request");
      co_await lingerClose();
    }
    co_return false;
  }

  unsigned version = parser.version();
  auto badRequest = [&](std::string_view reason) -> awaitable<bool> {
    std::string body = "400 Bad Request";
    if (!reason.empty()) body += std::string(": ") + std::string(reason);
    co_await sendSimple(400, body);
    co_await lingerClose();
    co_return false;
  };
  if (version != 10 && version != 11) co_return co_await badRequest("unsupported protocol version");
  // A coding other than a final chunked leaves the body's end unknown: the bytes would be taken
  // for the next request.
  if (parser.field("Transfer-Encoding") && !parser.chunked())
    co_return co_await badRequest("unsupported transfer encoding");
  if (version == 11 && !parser.field("Host"))
    co_return co_await badRequest("missing required Host header");

  Request request;
  request.method = parser.methodString();
  request.target = parser.target();
  auto target = parseTarget(request.target);
  if (!target) co_return co_await badRequest("");
  request.path = std::move(target->path);
  request.rawQuery = std::move(target->rawQuery);
  request.hasQuery = target->hasQuery;
  request.schemeAndHost = std::move(target->schemeAndHost);
  request.remoteAddress = remote_;
  bool expectContinue = false;
  if (auto expect = parser.field("Expect"))
    expectContinue =
        version >= 11 &&
        beast::iequals(beast::string_view(expect->data(), expect->size()), "100-continue");
  request.headers = parser.takeFields();
  SessionBody body(*this, parser, expectContinue);
  request.body = &body;
  bool head = parser.method() == bhttp::verb::head;
  SessionResponse response(*this, version, head, parser.keep_alive());

  bool threw = false;
  try {
    co_await handler_(response, request);
  } catch (const std::exception& e) {
    logLine("http: panic serving " + remote_ + ": " + e.what());
    threw = true;
  } catch (...) {
    logLine("http: panic serving " + remote_);
    threw = true;
  }
  if (threw) {
    co_await lingerClose();
    co_return false;
  }

  if (!body.done()) {
    bool drained = !response.headerSent() && co_await body.drain(kDrainLimit);
    if (!drained) response.forceClose();
  }
  co_await response.finish();
  if (!response.keepAlive() || body.failed() || !body.done()) {
    if (!response.failed()) co_await lingerClose();
    co_return false;
  }
  if (buffer_.size() == 0 && buffer_.capacity() > kIdleBufferBytes) buffer_.shrink_to_fit();
  co_return true;
}

void logSpawnFailure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    logLine(std::string("http: connection failed: ") + e.what());
  } catch (...) {
    logLine("http: connection failed");
  }
}

struct Listener {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<const Handler> handler;
  std::optional<Error> failure;
};

awaitable<void> acceptLoop(Listener& listener) {
  using namespace std::chrono_literals;
  std::chrono::milliseconds wait{0};
  std::size_t next = 0;
  auto& acceptor = *listener.acceptor;
  for (;;) {
    auto& context = *listener.contexts[next];
    next = (next + 1) % listener.contexts.size();
    boost::system::error_code ec;
    tcp::socket socket =
        co_await acceptor.async_accept(context, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      std::string text = "accept tcp [::]:" + std::to_string(acceptor.local_endpoint().port()) +
                         ": accept4: " + systemReason(ec.value());
      if (!isTemporaryAcceptError(ec)) {
        listener.failure = makeError(text);
        for (auto& c : listener.contexts) c->stop();
        co_return;
      }
      wait = wait == 0ms ? 5ms : std::min<std::chrono::milliseconds>(wait * 2, 1000ms);
      logLine("http: Accept error: " + text + "; retrying in " + spanText(wait));
      asio::steady_timer timer(acceptor.get_executor());
      timer.expires_after(wait);
      co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    wait = 0ms;
    auto connection = std::make_shared<Connection>(std::move(socket), *listener.handler);
    asio::co_spawn(
        context, [connection]() -> awaitable<void> { co_await connection->run(); },
        logSpawnFailure);
  }
}

}  // namespace

Error listenAndServe(unsigned short port, Handler handler) {
  Listener listener;
  listener.handler = std::make_shared<const Handler>(std::move(handler));
  // Half the cores for I/O: with a thread per core each thread holds few connections and
  // sleeps and wakes per request; at 64 connections GET / measured 265-280k requests/s with 6
  // or 7 I/O threads on 15 cores and 185-200k with 15.
  unsigned threads = std::max(1u, ComputePool::usableCores() / 2);
  std::string where = "listen tcp :" + std::to_string(port) + ": ";
  std::vector<tcp::socket> warmSockets;
  std::vector<asio::steady_timer> warmTimers;
  try {
    for (unsigned i = 0; i < threads; ++i) {
      listener.contexts.push_back(std::make_unique<asio::io_context>(1));
      // Each context makes its reactor and timer service (with descriptors of their own) on
      // first use; make them now, so that running out of descriptors later only delays accepts
      // instead of failing inside one.
      warmSockets.emplace_back(*listener.contexts.back());
      warmTimers.emplace_back(*listener.contexts.back());
    }
  } catch (const boost::system::system_error& e) {
    return makeError(where + "epoll_create: " + systemReason(e.code().value()));
  }

  listener.acceptor = std::make_unique<tcp::acceptor>(*listener.contexts[0]);
  auto& acceptor = *listener.acceptor;
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::address_v6::any(), port);
  acceptor.open(tcp::v6(), ec);
  if (ec) {  // no IPv6 on this host: IPv4 alone
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), port);
    acceptor.open(tcp::v4(), ec);
    if (ec) return makeError(where + "socket: " + systemReason(ec.value()));
  } else {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return makeError(where + "bind: " + systemReason(ec.value()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return makeError(where + "listen: " + systemReason(ec.value()));

  asio::co_spawn(*listener.contexts[0], acceptLoop(listener), logSpawnFailure);

  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& c : listener.contexts) guards.push_back(asio::make_work_guard(*c));
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < listener.contexts.size(); ++i)
    workers.emplace_back([&context = *listener.contexts[i]] { context.run(); });
  listener.contexts[0]->run();
  for (auto& c : listener.contexts) c->stop();
  for (auto& t : workers) t.join();
  return listener.failure.value_or(makeError(where + "server stopped"));
}

}  // namespace http
