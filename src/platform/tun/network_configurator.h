#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"

namespace korvel::platform::tun {

// Gives the tunnel adapter its IPv4 address and sends all IPv4 traffic into it,
// except the traffic to the VPN server, which keeps the old default gateway.
// Routes are only ever added: the /1 routes vanish with the adapter, the
// server's /32 route stays for the next connection.
class NetworkConfigurator {
 public:
  virtual ~NetworkConfigurator() = default;
  // The address with mask 255.255.255.0 and no gateway. Fails with "failed to
  // configure IP after 10s. Last error: %v, Output: %s".
  virtual Error Configure(std::string_view address) = 0;
  // The server's host/32 through the old default gateway (skipped for an empty
  // host), then 0.0.0.0/1 and 128.0.0.0/1 through the adapter that holds
  // `adapter_address`; a route that already exists is left alone. Fails with
  // "failed to setup routes: %v, output: %s".
  virtual Error SetupRoutes(std::string_view server_host, std::string_view adapter_address) = 0;
};

// netsh and PowerShell on Windows, iproute2's ip on Linux.
std::shared_ptr<NetworkConfigurator> SystemNetworkConfigurator();

}  // namespace korvel::platform::tun
