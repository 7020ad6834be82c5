// The upload address filter: exact text equality against the configured lists.
#include "service/ip_filter.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>

#include "base/stdout_print.hpp"
#include "service/read_config.hpp"

namespace {

// Decides whether the sender of an upload may proceed. ipFilter has identifyClient name the
// client, prints that name, then hands the address to checkAddress. The peer's own address is used
// unless it is a trusted proxy; then elements splits the forwarded header and readAddress parses
// its parts from the right. Comparison is byte for byte, so list entries for forwarded clients
// need the spelling inet_ntop writes: 2001:db8::7 matches, 2001:DB8::7 does not.
bool isTrusted(std::string_view address, const std::vector<std::string>& trusted) {
  return std::find(trusted.begin(), trusted.end(), address) != trusted.end();
}

bool isPort(std::string_view s) {
  return !s.empty() && s.size() <= 5 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Address {
  std::string text;  // "192.0.2.7" or "2001:db8::7", as the lists hold them
  bool v6 = false;
};

// One element of X-Forwarded-For: "192.0.2.7", "192.0.2.7:80", "2001:db8::7", "[2001:db8::7]"
// or "[2001:db8::7]:80". Anything else, zones and obfuscated names included, reads as none.
std::optional<Address> readAddress(std::string_view element) {
  std::string_view host = element;
  bool bracketed = false;
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && isPort(rest.substr(1)))) return std::nullopt;
    host = host.substr(1, close - 1);
    bracketed = true;
  } else if (std::size_t colon = host.find(':');
             colon != std::string_view::npos &&
             host.find(':', colon + 1) == std::string_view::npos) {
    if (!isPort(host.substr(colon + 1))) return std::nullopt;
    host = host.substr(0, colon);  // one colon: IPv4 and a port
  }
  const std::string h(host);
  char text[INET6_ADDRSTRLEN];
  in_addr v4{};
  if (!bracketed && ::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return Address{::inet_ntop(AF_INET, &v4, text, sizeof text), false};
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) != 1) return std::nullopt;
  // An IPv4-mapped address names the IPv4 client, as a dual-stack peer address does.
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::copy_n(v6.s6_addr + 12, 4, reinterpret_cast<unsigned char*>(&v4));
    return Address{::inet_ntop(AF_INET, &v4, text, sizeof text), false};
  }
  return Address{::inet_ntop(AF_INET6, &v6, text, sizeof text), true};
}

// The views point into the header text and must not outlive it.
std::vector<std::string_view> elements(const std::vector<std::string_view>& values) {
  std::vector<std::string_view> out;
  for (std::string_view value : values) {
    // at steps past each comma, so with "a," it reaches size() and reads one last empty part,
    // which is dropped; after that comma + 1 exceeds size() and ends the loop.
    for (std::size_t at = 0; at <= value.size();) {
      std::size_t comma = std::min(value.find(',', at), value.size());
      if (std::string_view e = trim(value.substr(at, comma - at)); !e.empty()) out.push_back(e);
      at = comma + 1;
    }
  }
  return out;
}

}  // namespace

std::string clientAddress(std::string_view remoteAddress) {
  if (!remoteAddress.empty() && remoteAddress.front() == '[') {
    std::string_view host = remoteAddress.substr(1, remoteAddress.find(']') - 1);
    // Without a zone find('%') yields npos and substr keeps the whole host; "[fe80::1%eth0]:80"
    // gives fe80::1.
    return std::string(host.substr(0, host.find('%')));
  }
  return std::string(remoteAddress.substr(0, remoteAddress.find(':')));
}

MaybeError checkAddress(std::string_view reqIP, const std::vector<std::string>& blocked,
                        const std::vector<std::string>& allowed) {
  // Both lists are walked to their ends; only whether some rule refused counts.
  bool refused = false;
  for (const std::string& entry : blocked)
    if (entry == reqIP) refused = true;
  bool listed = false;
  for (const std::string& entry : allowed)
    if (entry == reqIP) listed = true;
  // An address on both lists is refused, since listed never clears refused.
  if (!allowed.empty() && !listed) refused = true;
  if (refused) return makeError(ErrorKind::kRefused, std::string(kIpNotAllowed));
  return std::nullopt;
}

Client identifyClient(std::string_view remoteAddress,
                      const std::vector<std::string_view>& forwardedFor,
                      const std::vector<std::string>& trusted) {
  Client peer{clientAddress(remoteAddress), std::string(remoteAddress)};
  if (!isTrusted(peer.address, trusted)) return peer;
  const std::vector<std::string_view> chain = elements(forwardedFor);
  if (chain.empty()) return peer;  // the proxy's own request
  std::optional<Address> found;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    found = readAddress(*it);
    if (!found) return Client{"", peer.shown, false};
    if (!isTrusted(found->text, trusted)) break;
  }
  // chain is not empty, so found holds a value here.
  return Client{found->text, found->v6 ? "[" + found->text + "]" : found->text};
}

MaybeError ipFilter(const http::Request& r) {
  const Client client =
      config.TrustedProxies.empty()
          ? identifyClient(r.remoteAddress, {}, {})
          : identifyClient(r.remoteAddress, http::findFields(r.headers, "X-Forwarded-For"),
                           config.TrustedProxies);
  printLine(client.shown, r.printed);
  // Must precede checkAddress: an unknown client has an empty address, which would pass when
  // allowed is empty and blocked holds only real addresses.
  if (!client.known) return makeError(ErrorKind::kRefused, std::string(kIpNotAllowed));
  return checkAddress(client.address, config.BlockedIPs, config.AllowedIPs);
}
