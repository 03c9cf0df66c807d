#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_address.h"

namespace korvel::platform::tun {

// The host that the tunnel's transport connects to directly, with the addresses
// it resolved to before the tunnel took the traffic: each keeps the old route.
struct ServerRoute {
  std::string host;                  // as the config names it, for the log; empty for none
  std::vector<IpAddress> addresses;  // IPv4 and IPv6, no duplicates
};

// Gives the tunnel adapter its IPv4 address and sends all traffic into it,
// except the traffic to the VPN server, which keeps the old default gateway.
// Routes are only ever added: the /1 routes vanish with the adapter, the
// server's host routes stay for the next connection.
class NetworkConfigurator {
 public:
  virtual ~NetworkConfigurator() = default;
  // The address with mask 255.255.255.0 and no gateway. Fails with "failed to
  // configure IP after 10s. Last error: %v, Output: %s".
  virtual Error Configure(std::string_view address) = 0;
  // For each server address a host route: IPv4/32 through the old IPv4 default
  // gateway, IPv6/128 through the old IPv6 default route (skipped with a log
  // line when there is none); then 0.0.0.0/1 and 128.0.0.0/1 through the
  // adapter that holds `adapter_address`. Then IPv6 the same way, so that no
  // IPv6 connection leaves beside the tunnel: the adapter gets
  // `adapter_address6`/64, and ::/1 and 8000::/1 go through it. A route that
  // already exists is left alone. Fails with "failed to setup routes: %v,
  // output: %s", also when there is no IPv4 default route at all.
  //
  // A machine without an IPv6 default route gets no IPv6 address or routes on
  // the adapter (logged): no IPv6 traffic leaves it anyway, and its server
  // addresses without a host route must keep failing at once rather than loop
  // into the tunnel.
  virtual Error SetupRoutes(const ServerRoute& server, std::string_view adapter_address,
                            std::string_view adapter_address6) = 0;
};

// The log line for a server address that gets no route of its own because the
// machine has no IPv6 default route to pin it to.
void LogSkippedIPv6Route(const IpAddress& address);

// The log line for a machine without an IPv6 default route (often IPv6 is
// switched off altogether): the tunnel carries IPv4 only.
void LogIPv6TunnelSkipped();

// netsh and PowerShell on Windows, iproute2's ip on Linux.
std::shared_ptr<NetworkConfigurator> SystemNetworkConfigurator();

}  // namespace korvel::platform::tun
