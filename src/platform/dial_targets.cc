/*
 * Turns "host:port" text into IP endpoints to dial or to bind. Both functions resolve the port
 * before the host, so a bad port fails without a host lookup, and both prefix errors with the
 * operation and network.
 */
#include "platform/dial_targets.h"

#include <string>

#include "base/hostport.h"
#include "platform/resolver.h"

namespace korvel::platform {
namespace {

struct HostAndPort {
  std::string host;
  uint16_t port;
};

Result<HostAndPort> splitAndLookupPort(std::string_view network, std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error();
  auto port = LookupPort(network, hp->port);
  if (!port) return port.error();
  return HostAndPort{std::move(hp->host), *port};
}

}  // namespace

Result<std::vector<IpEndpoint>> ResolveDialTargets(const Context& ctx, std::string_view network,
                                                   std::string_view address) {
  const std::string op = "dial " + std::string(network);
  auto hp = splitAndLookupPort(network, address);
  if (!hp) return Error::Wrap(op, hp.error());
  if (hp->host.empty()) return std::vector<IpEndpoint>{{*IpAddress::Parse("127.0.0.1"), hp->port}};
  auto ips = LookupIP(ctx, hp->host);
  if (!ips) return Error::Wrap(op, ips.error());
  std::vector<IpEndpoint> out;
  out.reserve(ips->size());
  // Keeps the resolver's order, which becomes the order of the dial attempts.
  for (const IpAddress& ip : *ips) out.push_back({ip, hp->port});
  return out;
}

Result<IpEndpoint> ResolveListenEndpoint(const Context& ctx, std::string_view network,
                                         std::string_view address) {
  const std::string op = "listen " + std::string(network);
  if (address.empty()) return IpEndpoint{};
  auto hp = splitAndLookupPort(network, address);
  if (!hp) return Error::Wrap(op, hp.error());
  // ":8080" gives an empty IP with port 8080, which OpenBoundDescriptor binds on every local
  // address.
  if (hp->host.empty()) return IpEndpoint{{}, hp->port};
  auto ips = LookupIP(ctx, hp->host);
  if (!ips) return Error::Wrap(op, ips.error());
  // One socket binds one address, so the rest of the lookup's results are ignored.
  return IpEndpoint{ips->front(), hp->port};
}

}  // namespace korvel::platform
