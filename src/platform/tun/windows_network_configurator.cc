#include "platform/tun/windows_network_configurator.h"

#include "base/logger.h"
#include "platform/tun/adapter_name.h"

namespace korvel::platform::tun {

// The script block's parameters are bound from environment variables, so no
// value ever becomes script text: "1.2.3.4'; Remove-Item ..." would stay a
// plain (and invalid) prefix. The server's addresses come as comma-separated
// lists, one per family. Strings are single-quoted: no double quote needs
// escaping on the command line. A failing cmdlet stops the block, and the
// outer try turns any error into exit status 1, so the status alone tells
// success from failure; the one line the script prints on success says that
// there is no IPv6 default route, so IPv6 got no routes at all. The adapter's
// IPv6 address goes to the active store only: it belongs to this adapter's
// lifetime.
const std::string_view kRouteScript = R"ps(try {
  & {
    param([string]$ServerIPv4, [string]$ServerIPv6, [string]$TunAddress, [string]$TunAddress6)
    $ErrorActionPreference = 'Stop'
    $defaultRoute = Get-NetRoute -DestinationPrefix '0.0.0.0/0' | Sort-Object -Property RouteMetric | Select-Object -First 1
    if (-not $defaultRoute) { Write-Error 'No default gateway found'; exit 1 }
    $oldGateway = $defaultRoute.NextHop
    $oldInterfaceIndex = $defaultRoute.InterfaceIndex
    foreach ($address in @($ServerIPv4 -split ',' | Where-Object { $_ -ne '' })) {
      $serverPrefix = $address + '/32'
      if (-not (Get-NetRoute -DestinationPrefix $serverPrefix -ErrorAction SilentlyContinue)) {
        New-NetRoute -DestinationPrefix $serverPrefix -NextHop $oldGateway -InterfaceIndex $oldInterfaceIndex -RouteMetric 1 | Out-Null
      }
    }
    $defaultRoute6 = Get-NetRoute -DestinationPrefix '::/0' -ErrorAction SilentlyContinue | Sort-Object -Property RouteMetric | Select-Object -First 1
    if ($defaultRoute6) {
      foreach ($address in @($ServerIPv6 -split ',' | Where-Object { $_ -ne '' })) {
        $serverPrefix = $address + '/128'
        if (-not (Get-NetRoute -DestinationPrefix $serverPrefix -ErrorAction SilentlyContinue)) {
          New-NetRoute -DestinationPrefix $serverPrefix -NextHop $defaultRoute6.NextHop -InterfaceIndex $defaultRoute6.InterfaceIndex -RouteMetric 1 | Out-Null
        }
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
    if ($defaultRoute6) {
      if (-not (Get-NetIPAddress -InterfaceIndex $tunIndex -IPAddress $TunAddress6 -ErrorAction SilentlyContinue)) {
        New-NetIPAddress -InterfaceIndex $tunIndex -IPAddress $TunAddress6 -PrefixLength 64 -PolicyStore ActiveStore | Out-Null
      }
      foreach ($prefix in @('::/1', '8000::/1')) {
        if (-not (Get-NetRoute -DestinationPrefix $prefix -ErrorAction SilentlyContinue)) {
          New-NetRoute -DestinationPrefix $prefix -InterfaceIndex $tunIndex -RouteMetric 1 | Out-Null
        }
      }
    } else {
      Write-Output 'no-ipv6-default-route'
    }
  } -ServerIPv4 $env:KORVEL_SERVER_IPV4 -ServerIPv6 $env:KORVEL_SERVER_IPV6 -TunAddress $env:KORVEL_TUN_ADDRESS -TunAddress6 $env:KORVEL_TUN_ADDRESS6
} catch {
  Write-Error $_
  exit 1
}
exit 0)ps";

namespace {

// The addresses of one family, comma-separated.
std::string addressList(const ServerRoute& server, IpAddress::Family family) {
  std::string list;
  for (const IpAddress& address : server.addresses) {
    if (address.family() != family) continue;
    if (!list.empty()) list += ',';
    list += address.String();
  }
  return list;
}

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

Error WindowsNetworkConfigurator::SetupRoutes(const ServerRoute& server,
                                              std::string_view adapter_address,
                                              std::string_view adapter_address6) {
  Logf("[Routing] Configuring routes for Server: {}, TUN: {}...", server.host, adapter_address);
  Command script{
      .program = "powershell",
      .args = {"-NoProfile", "-NonInteractive", "-Command", std::string(kRouteScript)},
      .env = {{std::string(kServerIPv4Variable), addressList(server, IpAddress::Family::kV4)},
              {std::string(kServerIPv6Variable), addressList(server, IpAddress::Family::kV6)},
              {std::string(kTunAddressVariable), std::string(adapter_address)},
              {std::string(kTunAddress6Variable), std::string(adapter_address6)}},
  };
  CommandOutcome outcome = runner_->Run(script);
  if (outcome.err) {
    return Errorf("failed to setup routes: {}, output: {}", outcome.err, outcome.output);
  }
  if (outcome.output.find(kNoIPv6DefaultRoute) != std::string::npos) {
    for (const IpAddress& address : server.addresses) {
      if (address.IsV6()) LogSkippedIPv6Route(address);
    }
    LogIPv6TunnelSkipped();
  }
  LogLine("[Routing] Routes configured successfully.");
  return Error();
}

}  // namespace korvel::platform::tun
