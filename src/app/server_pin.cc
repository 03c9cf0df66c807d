/*
 * Wraps dialers so that one host name, set at run time, is dialed through a stored address list
 * instead of being passed on by name. Set swaps the route under a mutex and every dial copies the
 * list out under the same mutex, so no lock is held while connecting. The stream and the packet
 * wrapper share one dialing template, and NewPinnedProviders places both beneath the default
 * providers.
 */
#include "app/server_pin.h"

#include <algorithm>
#include <cctype>

#include "base/hostport.h"
#include "configurl/default_providers.h"
#include "transport/func_dialer.h"

namespace korvel::app {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  // The four-iterator form also compares lengths, so a mere prefix does not match. The casts are
  // needed because tolower is undefined for negative char values.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Dials `address` with `dial`, or each pinned address of its host in turn.
template <class Conn, class Dial>
Result<Conn> dialPinned(const ServerPin& pin, const Context& ctx, std::string_view address,
                        const Dial& dial) {
  auto host_port = SplitHostPort(address);
  if (!host_port.ok()) return dial(ctx, address);
  std::vector<IpAddress> addresses = pin.AddressesOf(host_port->host);
  // A pinned name whose address list is empty also ends here and is dialed by name.
  if (addresses.empty()) return dial(ctx, address);
  Error last;
  for (const IpAddress& ip : addresses) {
    auto conn = dial(ctx, JoinHostPort(ip.String(), host_port->port));
    if (conn.ok()) return conn;
    last = conn.error();
    // Once the context has ended, the remaining addresses are not tried; the caller gets the error
    // of the attempt just made.
    if (ctx.Err()) break;
  }
  return last;
}

}  // namespace

void ServerPin::Set(const platform::tun::ServerRoute& route) {
  std::lock_guard lock(mu_);
  // A literal host stores an empty route, which also clears whatever an earlier call had pinned.
  route_ = IpAddress::Parse(route.host) ? platform::tun::ServerRoute{} : route;
}

std::vector<IpAddress> ServerPin::AddressesOf(std::string_view host) const {
  std::lock_guard lock(mu_);
  // Without the emptiness test, an empty `host` would match the empty route.
  if (route_.host.empty() || !sameName(host, route_.host)) return {};
  return route_.addresses;
}

transport::StreamDialerPtr NewPinnedStreamDialer(std::shared_ptr<const ServerPin> pin,
                                                 transport::StreamDialerPtr base) {
  // The dialer shares ownership of the pin and asks it on each dial, so a later Set reaches
  // dialers that already exist.
  return std::make_shared<transport::FuncStreamDialer>(
      [pin = std::move(pin), base = std::move(base)](const Context& ctx, std::string_view address) {
        return dialPinned<transport::StreamConnPtr>(
            *pin, ctx, address,
            [&](const Context& c, std::string_view a) { return base->DialStream(c, a); });
      });
}

transport::PacketDialerPtr NewPinnedPacketDialer(std::shared_ptr<const ServerPin> pin,
                                                 transport::PacketDialerPtr base) {
  return std::make_shared<transport::FuncPacketDialer>(
      [pin = std::move(pin), base = std::move(base)](const Context& ctx, std::string_view address) {
        return dialPinned<transport::ConnPtr>(
            *pin, ctx, address,
            [&](const Context& c, std::string_view a) { return base->DialPacket(c, a); });
      });
}

std::shared_ptr<configurl::ProviderContainer> NewPinnedProviders(
    std::shared_ptr<const ServerPin> pin) {
  auto container = configurl::NewProviderContainer();
  // The argument reads the old base instance before the assignment replaces the provider it came
  // from.
  container->StreamDialers = configurl::NewExtensibleProvider<transport::StreamDialer>(
      NewPinnedStreamDialer(pin, container->StreamDialers.BaseInstance()));
  container->PacketDialers = configurl::NewExtensibleProvider<transport::PacketDialer>(
      NewPinnedPacketDialer(pin, container->PacketDialers.BaseInstance()));
  return configurl::RegisterDefaultProviders(std::move(container));
}

}  // namespace korvel::app
