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
  Error SetupRoutes(std::string_view server_host, std::string_view adapter_address) override;

 private:
  std::shared_ptr<ProcessRunner> runner_;
  Pause pause_;
};

// The route script's two values travel in these environment variables and are
// bound to the script's parameters there, so no value ever becomes script text.
inline constexpr std::string_view kServerHostVariable = "KORVEL_SERVER_HOST";
inline constexpr std::string_view kTunAddressVariable = "KORVEL_TUN_ADDRESS";

// The PowerShell route script, the same text for every server.
extern const std::string_view kRouteScript;

}  // namespace korvel::platform::tun
