#include "platform/tun/windows_network_configurator.h"

#include "base/logger.h"
#include "platform/tun/adapter_name.h"

namespace korvel::platform::tun {

// The script block's parameters are bound from environment variables, so a
// server host such as "1.2.3.4'; Remove-Item ..." stays a plain (and invalid)
// prefix. Strings are single-quoted: no double quote needs escaping on the
// command line. A failing cmdlet stops the block, and the outer try turns any
// error into exit status 1, so the status alone tells success from failure.
const std::string_view kRouteScript = R"ps(try {
  & {
    param([string]$ServerHost, [string]$TunAddress)
    $ErrorActionPreference = 'Stop'
    $defaultRoute = Get-NetRoute -DestinationPrefix '0.0.0.0/0' | Sort-Object -Property RouteMetric | Select-Object -First 1
    if (-not $defaultRoute) { Write-Error 'No default gateway found'; exit 1 }
    $oldGateway = $defaultRoute.NextHop
    $oldInterfaceIndex = $defaultRoute.InterfaceIndex
    if ($ServerHost -ne '') {
      $serverPrefix = $ServerHost + '/32'
      if (-not (Get-NetRoute -DestinationPrefix $serverPrefix -ErrorAction SilentlyContinue)) {
        New-NetRoute -DestinationPrefix $serverPrefix -NextHop $oldGateway -InterfaceIndex $oldInterfaceIndex -RouteMetric 1 | Out-Null
      }
    }
    $tunIPAddress = Get-NetIPAddress -IPAddress $TunAddress | Select-Object -First 1
    if (-not $tunIPAddress) { Write-Error 'TUN Interface not found'; exit 1 }
    $tunIndex = $tunIPAddress.InterfaceIndex
    foreach ($prefix in @('0.0.0.0/1', '128.0.0.0/1')) {
      if (-not (Get-NetRoute -DestinationPrefix $prefix -ErrorAction SilentlyContinue)) {
        New-NetRoute -DestinationPrefix $prefix -InterfaceIndex $tunIndex -RouteMetric 1 | Out-Null
      }
    }
  } -ServerHost $env:KORVEL_SERVER_HOST -TunAddress $env:KORVEL_TUN_ADDRESS
} catch {
  Write-Error $_
  exit 1
}
exit 0)ps";

namespace {

std::string adapterNameArgument() { return fmt::format("name=\"{}\"", kAdapterName); }

Command netsh(std::vector<std::string> args) {
  return Command{.program = "netsh", .args = std::move(args), .env = {}};
}

}  // namespace

WindowsNetworkConfigurator::WindowsNetworkConfigurator(std::shared_ptr<ProcessRunner> runner,
                                                       Pause pause)
    : runner_(std::move(runner)), pause_(std::move(pause)) {}

Error WindowsNetworkConfigurator::Configure(std::string_view address) {
  AddressCommands commands{
      .tool = "netsh",
      .show = netsh({"interface", "ip", "show", "address", adapterNameArgument()}),
      .set = netsh({"interface", "ip", "set", "address", adapterNameArgument(), "source=static",
                    fmt::format("addr={}", address), "mask=255.255.255.0", "gateway=none"}),
  };
  return ConfigureAddressWithRetry(*runner_, commands, address, pause_);
}

Error WindowsNetworkConfigurator::SetupRoutes(std::string_view server_host,
                                              std::string_view adapter_address) {
  Logf("[Routing] Configuring routes for Server: {}, TUN: {}...", server_host, adapter_address);
  Command script{
      .program = "powershell",
      .args = {"-NoProfile", "-NonInteractive", "-Command", std::string(kRouteScript)},
      .env = {{std::string(kServerHostVariable), std::string(server_host)},
              {std::string(kTunAddressVariable), std::string(adapter_address)}},
  };
  CommandOutcome outcome = runner_->Run(script);
  if (outcome.err) {
    return Errorf("failed to setup routes: {}, output: {}", outcome.err, outcome.output);
  }
  LogLine("[Routing] Routes configured successfully.");
  return Error();
}

}  // namespace korvel::platform::tun
