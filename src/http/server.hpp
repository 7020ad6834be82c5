// The HTTP/1.0 and 1.1 server: listener, accept back-off and one coroutine per connection.
#pragma once

#include "base/error.hpp"
#include "http/handler.hpp"

namespace http {

// Listens on the port on every local address, IPv4 and IPv6, and serves every request with
// handler. Returns only when serving fails, with the failure ("listen tcp :3050: bind: ...").
Error listenAndServe(unsigned short port, Handler handler);

}  // namespace http
