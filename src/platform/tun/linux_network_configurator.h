#pragma once

#include <memory>
#include <string_view>

#include "platform/process_runner.h"
#include "platform/tun/address_retry.h"
#include "platform/tun/network_configurator.h"

namespace korvel::platform::tun {

// The same address and routes on Linux through iproute2's ip, run without a
// shell. Lookups read the routing table of the namespace we run in.
class LinuxNetworkConfigurator : public NetworkConfigurator {
 public:
  explicit LinuxNetworkConfigurator(std::shared_ptr<ProcessRunner> runner,
                                    Pause pause = SleepingPause());

  Error Configure(std::string_view address) override;
  Error SetupRoutes(const ServerRoute& server, std::string_view adapter_address,
                    std::string_view adapter_address6) override;

 private:
  std::shared_ptr<ProcessRunner> runner_;
  Pause pause_;
};

}  // namespace korvel::platform::tun
