// Reading, bounding and draining a request body, with "100 Continue" before the first read.
#include "http/session_body.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <vector>

#include "base/read_size.hpp"
#include "http/limits.hpp"
#include "http/request_checks.hpp"

namespace http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using asio::use_awaitable;

namespace {
constexpr const char* kBodyTooLarge = "http: request body too large";
constexpr std::size_t kDrainPieceBytes = 16 * 1024;

Error tooLarge() { return makeError(ErrorKind::kLimit, kBodyTooLarge); }

// A socket's failure carries its errno; the parser's own (a malformed chunk) is bad input.
Error transportError(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category())
    return systemError(ec.value(), ec.message());
  return makeError(ErrorKind::kInvalidInput, ec.message());
}
}  // namespace

std::optional<std::uint64_t> SessionBody::declaredLength() const {
  auto length = parser_.content_length();
  if (!length || *length > kBodyLimit) return std::nullopt;
  return *length;
}

std::optional<std::uint64_t> SessionBody::remaining() const {
  if (parser_.is_done()) return 0;
  auto length = parser_.content_length();
  if (!length) return std::nullopt;
  return *length - std::min(*length, consumed_);
}

awaitable<BodyRead> SessionBody::readSome(std::span<char> buf) {
  if (failed_) co_return BodyRead{0, tooLarge()};
  if (parser_.content_length() && *parser_.content_length() > kBodyLimit) {
    failed_ = true;
    co_return BodyRead{0, tooLarge()};
  }
  if (continuePending()) {
    continueSent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    boost::system::error_code ec;
    co_await asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                               asio::redirect_error(use_awaitable, ec));
    if (ec) {
      failed_ = true;
      co_return BodyRead{0, transportError(ec)};
    }
  }
  BodyRead got = co_await readRaw(buf);
  if (!got.error && consumed_ > kBodyLimit) {
    failed_ = true;
    co_return BodyRead{0, tooLarge()};
  }
  co_return got;
}

awaitable<BodyRead> SessionBody::readRaw(std::span<char> buf) {
  if (buf.empty()) co_return BodyRead{};
  // Beast reads at most what the buffer has room for: without room, a system call per 512
  // bytes of an upload. Idle connections give the room back after their request.
  if (buffer_.capacity() < kReadSize) buffer_.reserve(kReadSize);
  if (!begun_) {
    begun_ = true;
    state_.beginBody(Reclaimable::Clock::now());
  }
  while (!parser_.is_done()) {
    parser_.setBodyBuffer(buf.data(), buf.size());
    boost::system::error_code ec;
    // While the read waits the body counts as stalled, since its last byte.
    state_.stay(Phase::body);
    co_await bhttp::async_read_some(socket_, buffer_, parser_,
                                    asio::redirect_error(use_awaitable, ec));
    std::size_t n = buf.size() - parser_.bodyRoom();
    parser_.setBodyBuffer(nullptr, 0);
    auto now = Reclaimable::Clock::now();
    if (n > 0) state_.delivered(n, now);
    state_.enter(Phase::busy, now);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      failed_ = true;
      if (ec == bhttp::error::partial_message || ec == asio::error::eof)
        co_return BodyRead{n, makeError(ErrorKind::kEndOfData, "unexpected EOF")};
      co_return BodyRead{n, transportError(ec)};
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
  auto left = remaining();
  if (left && *left > limit) co_return false;
  std::vector<char> scratch(kDrainPieceBytes);
  std::uint64_t dropped = 0;
  while (!parser_.is_done()) {
    BodyRead got = co_await readRaw(scratch);
    if (got.error) co_return false;
    dropped += got.value;
    if (dropped > limit) co_return false;
  }
  co_return true;
}

}  // namespace http
