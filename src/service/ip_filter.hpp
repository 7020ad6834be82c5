// The upload address filter.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http/request.hpp"

inline constexpr std::string_view kIpNotAllowed = "ip not allowed to post images";

// The address the lists are compared with: the host of "host:port" without brackets or zone.
std::string clientAddress(std::string_view remoteAddress);

// The rules alone: refused when blocked holds the client, or when allowed is non-empty and holds
// it nowhere.
MaybeError checkAddress(std::string_view reqIP, const std::vector<std::string>& blocked,
                        const std::vector<std::string>& allowed);

// Whom the lists judge, and the line that names them.
struct Client {
  std::string address;  // compared with the lists
  std::string shown;    // printed on standard output
  bool known = true;    // false: a trusted proxy sent a header that names no readable address
};

// The peer itself unless it is one of trusted (exact text, as the lists compare), in which case
// the right-most address of its X-Forwarded-For values that is not itself trusted; the left-most
// when all are. Addresses are read as IPv4 or IPv6, optionally bracketed or with a port, and
// compared in their usual text form; empty list elements are skipped. The header is never read
// from any other peer.
Client identifyClient(std::string_view remoteAddress,
                      const std::vector<std::string_view>& forwardedFor,
                      const std::vector<std::string>& trusted);

// Prints the client's address on standard output and applies the configured lists. A client
// whose trusted proxy sent an unreadable header is refused: guessing it would be the proxy
// would admit a blocked client.
MaybeError ipFilter(const http::Request& r);
