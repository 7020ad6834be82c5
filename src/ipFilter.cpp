// The upload address filter: exact text equality against the configured lists.
#include "ipFilter.hpp"

#include "base/stdout_print.hpp"
#include "readConfig.hpp"

std::string clientAddress(std::string_view remoteAddress) {
  if (!remoteAddress.empty() && remoteAddress.front() == '[') {
    std::string_view host = remoteAddress.substr(1, remoteAddress.find(']') - 1);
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
  if (!allowed.empty() && !listed) refused = true;
  if (refused) return makeError(std::string(kIpNotAllowed));
  return std::nullopt;
}

MaybeError ipFilter(const http::Request& r) {
  printLine(r.remoteAddress);
  return checkAddress(clientAddress(r.remoteAddress), config.BlockedIPs, config.AllowedIPs);
}
