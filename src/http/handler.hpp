// The request handler type shared by the server, the router, the log wrapper and the handlers.
#pragma once

#include <functional>

#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace http {

using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter& w, Request& r)>;

}  // namespace http
