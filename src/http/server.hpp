// The HTTP/1.0 and 1.1 server: listener, accept back-off, reclaim of idle connections when
// descriptors run short, and the graceful stop on SIGTERM or SIGINT.
#pragma once

#include <cstddef>

#include "base/error.hpp"
#include "http/handler.hpp"

namespace http {

// Listens on the port on every local address, IPv4 and IPv6, and serves every request with
// handler. Returns the failure when serving fails ("listen tcp :3050: bind: ..."), or none after
// SIGTERM or SIGINT, once the requests in flight have finished; those still running after 10 s
// have their connections closed.
MaybeError listenAndServe(unsigned short port, Handler handler);

// Asks the running server to close up to count of its least useful connections (idle ones, then
// incomplete request heads, then stalled bodies; never a busy one), for a caller that has run
// short of memory. Any thread; returns how many were asked, 0 when no server runs.
std::size_t reclaimConnections(std::size_t count);

// Whether the running server has begun to stop: work that would wait for the compute pool can
// be done at once instead, so that the process's end does not come before it.
bool serverStopping();

}  // namespace http
