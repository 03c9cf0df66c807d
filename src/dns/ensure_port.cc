/*
 * Completes an address with a default port, after splitting it to see whether it has one.
 */
#include "dns/ensure_port.h"

#include "base/hostport.h"

namespace korvel::dns {

std::string ensurePort(std::string_view address, std::string_view default_port) {
  std::string host(address);
  if (Result<HostPort> split = SplitHostPort(address)) {
    if (!split->port.empty()) return host;
    host = split->host;
  }
  // A colon left in the host means an IPv6 address, which needs brackets to keep its colons apart
  // from the port's.
  if (host.find(':') == std::string::npos) return host + ":" + std::string(default_port);
  return "[" + host + "]:" + std::string(default_port);
}

}  // namespace korvel::dns
