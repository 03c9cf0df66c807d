#pragma once

#include <memory>
#include <string_view>

#include "platform/process_runner.h"
#include "platform/tun/address_retry.h"
#include "platform/tun/network_configurator.h"

namespace korvel::platform::tun {

// Windows' own tools: netsh sets the address, one PowerShell script with the
// NetTCPIP cmdlets adds the routes. Compiles everywhere so that the retry loop,
// the output checks and the parameter passing can be tested with a scripted
// runner.
class WindowsNetworkConfigurator : public NetworkConfigurator {
 public:
  explicit WindowsNetworkConfigurator(std::shared_ptr<ProcessRunner> runner,
                                      Pause pause = SleepingPause());

  Error Configure(std::string_view address) override;
  Error SetupRoutes(const ServerRoute& server, std::string_view adapter_address,
                    std::string_view adapter_address6) override;

 private:
  std::shared_ptr<ProcessRunner> runner_;
  Pause pause_;
};

// The route script's values travel in these environment variables and are
// bound to the script's parameters there, so no value ever becomes script text.
// The server's addresses are comma-separated lists, one per family.
inline constexpr std::string_view kServerIPv4Variable = "KORVEL_SERVER_IPV4";
inline constexpr std::string_view kServerIPv6Variable = "KORVEL_SERVER_IPV6";
inline constexpr std::string_view kTunAddressVariable = "KORVEL_TUN_ADDRESS";
inline constexpr std::string_view kTunAddress6Variable = "KORVEL_TUN_ADDRESS6";

// What the script prints when the machine has no IPv6 default route: neither
// the server's IPv6 addresses nor the adapter got IPv6 routes.
inline constexpr std::string_view kNoIPv6DefaultRoute = "no-ipv6-default-route";

// The PowerShell route script, the same text for every server.
extern const std::string_view kRouteScript;

}  // namespace korvel::platform::tun
