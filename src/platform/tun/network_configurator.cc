/*
 * Supplies the log lines for a machine without an IPv6 default route and chooses at compile time
 * which configurator drives the platform's network setup.
 */
#include "platform/tun/network_configurator.h"

#include "base/logger.h"
#include "platform/process_runner.h"
#include "platform/tun/linux_network_configurator.h"
#include "platform/tun/windows_network_configurator.h"

namespace korvel::platform::tun {

void LogSkippedIPv6Route(const IpAddress& address) {
  Logf("[Routing] No IPv6 default route: skipping the route to {}", address.String());
}

void LogIPv6TunnelSkipped() {
  LogLine("[Routing] No IPv6 default route: the tunnel carries IPv4 only");
}

// Each call builds a new configurator; this function keeps no instance between calls.
std::shared_ptr<NetworkConfigurator> SystemNetworkConfigurator() {
#ifdef _WIN32
  return std::make_shared<WindowsNetworkConfigurator>(SystemProcessRunner());
#else
  return std::make_shared<LinuxNetworkConfigurator>(SystemProcessRunner());
#endif
}

}  // namespace korvel::platform::tun
