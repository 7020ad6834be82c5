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

// Prints the request's remote address on standard output and applies the configured lists.
MaybeError ipFilter(const http::Request& r);
