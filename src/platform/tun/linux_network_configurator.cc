#include "platform/tun/linux_network_configurator.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/result.h"
#include "platform/tun/adapter_name.h"

namespace korvel::platform::tun {
namespace {

using nlohmann::json;

constexpr std::string_view kTunnelPrefixes[] = {"0.0.0.0/1", "128.0.0.0/1"};
constexpr std::string_view kTunnelPrefixes6[] = {"::/1", "8000::/1"};

Command ip(std::vector<std::string> args) {
  return Command{.program = "ip", .args = std::move(args), .env = {}};
}

Error routeFailure(const Error& why, std::string_view output) {
  return Errorf("failed to setup routes: {}, output: {}", why, output);
}

struct Gateway {
  std::string next_hop;  // empty for a route straight out of the interface
  std::string dev;
};

std::string defaultPrefix(const std::string& family) {
  return family == "-6" ? "::/0" : "0.0.0.0/0";
}

// "via GATEWAY dev DEV", or "dev DEV" for a route straight out of the interface.
std::vector<std::string> through(const Gateway& gateway) {
  std::vector<std::string> args;
  if (!gateway.next_hop.empty()) args = {"via", gateway.next_hop};
  args.insert(args.end(), {"dev", gateway.dev});
  return args;
}

// The unicast default route with the lowest metric, as Windows would pick it.
std::optional<Gateway> bestDefaultRoute(const json& routes) {
  std::optional<Gateway> best;
  int64_t best_metric = 0;
  for (const json& r : routes) {
    if (!r.is_object() || !r.contains("dev") || !r["dev"].is_string()) continue;
    if (r.contains("type") && r["type"] != "unicast") continue;
    int64_t metric = r.value("metric", int64_t{0});
    if (best && metric >= best_metric) continue;
    best = Gateway{r.value("gateway", std::string()), r["dev"].get<std::string>()};
    best_metric = metric;
  }
  return best;
}

// Runs the ip commands of one SetupRoutes; each failure becomes the route error.
class RouteSetup {
 public:
  explicit RouteSetup(ProcessRunner& runner) : runner_(runner) {}

  // The JSON list that `ip -j ...` printed.
  Result<json> list(std::vector<std::string> args) {
    CommandOutcome outcome = runner_.Run(ip(std::move(args)));
    if (outcome.err) return routeFailure(outcome.err, outcome.output);
    json parsed = json::parse(outcome.output, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) {
      return routeFailure(Error::New("unexpected output of ip"), outcome.output);
    }
    return parsed;
  }

  Error run(std::vector<std::string> args) {
    CommandOutcome outcome = runner_.Run(ip(std::move(args)));
    if (outcome.err) return routeFailure(outcome.err, outcome.output);
    return Error();
  }

  // The unicast default route of one family with the lowest metric, if any.
  Result<std::optional<Gateway>> defaultRoute(const std::string& family) {
    auto defaults = list({family, "-j", "route", "show", "exact", defaultPrefix(family)});
    if (!defaults.ok()) return defaults.error();
    return bestDefaultRoute(*defaults);
  }

  // The adapter's IPv6 address and the two IPv6 halves through it. "replace"
  // keeps an address that is already there; no duplicate address detection,
  // as nobody else is on the adapter's link.
  Error routeIPv6(const std::string& tun_dev, std::string_view address6) {
    if (Error err = run({"-6", "address", "replace", fmt::format("{}/64", address6), "dev", tun_dev,
                         "nodad"})) {
      return err;
    }
    for (std::string_view prefix : kTunnelPrefixes6) {
      if (Error err = addIfMissing("-6", std::string(prefix), {"dev", tun_dev})) return err;
    }
    return Error();
  }

  // Adds the route unless a route for exactly that prefix exists on any interface.
  Error addIfMissing(const std::string& family, const std::string& prefix,
                     std::vector<std::string> route) {
    auto existing = list({family, "-j", "route", "show", "exact", prefix});
    if (!existing.ok()) return existing.error();
    if (!existing->empty()) return Error();
    std::vector<std::string> args{family, "route", "add", prefix};
    args.insert(args.end(), route.begin(), route.end());
    args.insert(args.end(), {"metric", "1"});
    return run(std::move(args));
  }

 private:
  ProcessRunner& runner_;
};

}  // namespace

LinuxNetworkConfigurator::LinuxNetworkConfigurator(std::shared_ptr<ProcessRunner> runner,
                                                   Pause pause)
    : runner_(std::move(runner)), pause_(std::move(pause)) {}

Error LinuxNetworkConfigurator::Configure(std::string_view address) {
  std::string dev(kAdapterName);
  AddressCommands commands{
      .tool = "ip",
      .show = ip({"-4", "-o", "address", "show", "dev", dev}),
      .set = ip({"-4", "address", "add", fmt::format("{}/24", address), "dev", dev}),
  };
  return ConfigureAddressWithRetry(*runner_, commands, address, pause_);
}

Error LinuxNetworkConfigurator::SetupRoutes(const ServerRoute& server,
                                            std::string_view adapter_address,
                                            std::string_view adapter_address6) {
  Logf("[Routing] Configuring routes for Server: {}, TUN: {}...", server.host, adapter_address);
  RouteSetup setup(*runner_);

  auto gateway = setup.defaultRoute("-4");
  if (!gateway.ok()) return gateway.error();
  if (!*gateway) return routeFailure(Error::New("No default gateway found"), "");

  for (const IpAddress& address : server.addresses) {
    if (address.IsV6()) continue;
    std::string prefix = fmt::format("{}/32", address.String());
    if (Error err = setup.addIfMissing("-4", prefix, through(**gateway))) return err;
  }
  // A kernel without IPv6 fails the lookup; that is no IPv6 default route either.
  auto found = setup.defaultRoute("-6");
  std::optional<Gateway> gateway6 = found.ok() ? *found : std::nullopt;
  for (const IpAddress& address : server.addresses) {
    if (!address.IsV6()) continue;
    if (!gateway6) {
      LogSkippedIPv6Route(address);
      continue;
    }
    std::string prefix = fmt::format("{}/128", address.String());
    if (Error err = setup.addIfMissing("-6", prefix, through(*gateway6))) return err;
  }

  auto holders =
      setup.list({"-4", "-j", "address", "show", "to", fmt::format("{}/32", adapter_address)});
  if (!holders.ok()) return holders.error();
  std::string tun_dev;
  if (!holders->empty() && (*holders)[0].is_object()) {
    tun_dev = (*holders)[0].value("ifname", std::string());
  }
  if (tun_dev.empty()) return routeFailure(Error::New("TUN Interface not found"), "");

  for (std::string_view prefix : kTunnelPrefixes) {
    if (Error err = setup.addIfMissing("-4", std::string(prefix), {"dev", tun_dev})) return err;
  }
  if (gateway6) {
    if (Error err = setup.routeIPv6(tun_dev, adapter_address6)) return err;
  } else {
    LogIPv6TunnelSkipped();
  }
  LogLine("[Routing] Routes configured successfully.");
  return Error();
}

}  // namespace korvel::platform::tun
