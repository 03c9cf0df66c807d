#include "app/bypass_route.h"

#include <algorithm>
#include <array>

#include "base/logger.h"
#include "configurl/options.h"
#include "configurl/ss_element.h"
#include "configurl/transport_config.h"
#include "platform/resolver.h"

namespace korvel::app {
namespace {

std::string withoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

// "host:port", "[v6]:port" or a host alone → the host without port or brackets.
std::string hostWithoutPort(std::string_view address) {
  std::string_view host = address;
  size_t colon = address.rfind(':');
  if (colon != std::string_view::npos && std::all_of(address.begin() + colon + 1, address.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; })) {
    host = address.substr(0, colon);
  }
  return withoutBrackets(host);
}

bool namesServer(const configurl::ElementURL& url) {
  return url.Scheme == "ss" || url.Scheme == "socks5";
}

// The host that a server-naming element dials, empty when its text names none.
std::string serverOf(const configurl::ElementURL& url) {
  if (url.Scheme == "socks5") return hostWithoutPort(url.Host);
  auto key = configurl::parseShadowsocksURL(url);
  return key.ok() ? hostWithoutPort(key->serverAddress) : "";
}

// The host an `override` element puts in place of the dialed one; empty when
// it keeps the host (or its options are faulty, which fails the chain anyway).
std::string overrideHost(const configurl::ElementURL& url) {
  static constexpr std::array<configurl::OptionSpec, 2> kOptions = {{
      {.Name = "host", .Label = "host"},
      {.Name = "port", .Label = "port"},
  }};
  auto options = configurl::ReadOptions(url.Opaque, kOptions);
  if (!options.ok()) return "";
  auto host = options->find("host");
  return host == options->end() ? "" : withoutBrackets(host->second);
}

}  // namespace

std::string ServerHost(std::string_view config) {
  auto chain = configurl::ParseConfig(config);
  if (!chain.ok()) return "";
  std::vector<const configurl::ElementURL*> innermost_first;
  for (const configurl::TransportConfig* element = chain->get(); element != nullptr;
       element = element->BaseConfig.get()) {
    innermost_first.push_back(&element->URL);
  }
  std::reverse(innermost_first.begin(), innermost_first.end());
  auto server = std::find_if(innermost_first.begin(), innermost_first.end(),
                             [](const configurl::ElementURL* url) { return namesServer(*url); });
  if (server == innermost_first.end()) return "";
  // A dial passes outwards-in through the elements beneath the server, so the
  // innermost override that sets a host has the last word.
  for (auto beneath = innermost_first.begin(); beneath != server; ++beneath) {
    if ((*beneath)->Scheme != "override") continue;
    std::string host = overrideHost(**beneath);
    if (!host.empty()) return host;
  }
  return serverOf(**server);
}

Result<platform::tun::ServerRoute> ResolveServerRoute(const std::string& host,
                                                      const LookupFunc& lookup) {
  platform::tun::ServerRoute route{.host = host, .addresses = {}};
  if (host.empty()) return route;
  if (auto literal = IpAddress::Parse(host)) {
    route.addresses.push_back(literal->Unmap());
    return route;
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), kServerLookupTimeout);
  auto addresses = lookup(ctx, host);
  cancel();
  if (!addresses.ok()) return addresses.error();
  std::string shown;
  for (const IpAddress& address : *addresses) {
    IpAddress plain = address.Unmap();
    if (std::find(route.addresses.begin(), route.addresses.end(), plain) != route.addresses.end()) {
      continue;
    }
    route.addresses.push_back(plain);
    shown += (shown.empty() ? "" : ", ") + plain.String();
  }
  Logf("[Routing] Server {} resolves to {}", host, shown);
  return route;
}

Result<platform::tun::ServerRoute> ResolveServerRoute(const std::string& host) {
  return ResolveServerRoute(host, platform::LookupIP);
}

}  // namespace korvel::app
