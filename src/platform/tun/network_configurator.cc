#include "platform/tun/network_configurator.h"

#include "platform/process_runner.h"
#include "platform/tun/linux_network_configurator.h"
#include "platform/tun/windows_network_configurator.h"

namespace korvel::platform::tun {

std::shared_ptr<NetworkConfigurator> SystemNetworkConfigurator() {
#ifdef _WIN32
  return std::make_shared<WindowsNetworkConfigurator>(SystemProcessRunner());
#else
  return std::make_shared<LinuxNetworkConfigurator>(SystemProcessRunner());
#endif
}

}  // namespace korvel::platform::tun
