// The request body as handlers and the form parser see it: read on demand, piece by piece.
#pragma once

#include "base/awaitable.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.hpp"

namespace http {

// The bytes read; 0 with no error: the body has ended. The error: the client went away (kSystem),
// the body ended early (kEndOfData), a malformed chunk (kInvalidInput), the body bound passed
// (kLimit).
using BodyRead = Result<std::size_t>;

class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to buf.size() bytes. The first call answers a client's "Expect: 100-continue".
  virtual boost::asio::awaitable<BodyRead> readSome(std::span<char> buf) = 0;
  // The body's length when the request declared one that can be read; none otherwise.
  virtual std::optional<std::uint64_t> declaredLength() const { return std::nullopt; }
};

}  // namespace http
