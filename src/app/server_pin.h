#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/ip_address.h"
#include "configurl/provider_container.h"
#include "platform/tun/network_configurator.h"
#include "transport/interfaces.h"

namespace korvel::app {

// The server host's addresses as they were resolved when its routes were set.
// Once the tunnel is up, the DNS servers may well be reached through the
// tunnel itself, so the transport must not look the server's name up again:
// that lookup would need the transport it is trying to open. The pin also keeps
// the transport on exactly the addresses that kept the old route.
class ServerPin {
 public:
  // Takes effect for every later dial; a route whose host is a literal (or
  // empty) pins nothing.
  void Set(const platform::tun::ServerRoute& route);
  // The addresses to dial for `host` (any letter case), or none when `host`
  // is not the pinned name.
  std::vector<IpAddress> AddressesOf(std::string_view host) const;

 private:
  mutable std::mutex mu_;
  platform::tun::ServerRoute route_;
};

// `base` with the pinned name dialed by its addresses, one after the other in
// the resolver's order until one connects (the last error when none does).
// Every other address goes to `base` unchanged.
transport::StreamDialerPtr NewPinnedStreamDialer(std::shared_ptr<const ServerPin> pin,
                                                 transport::StreamDialerPtr base);
transport::PacketDialerPtr NewPinnedPacketDialer(std::shared_ptr<const ServerPin> pin,
                                                 transport::PacketDialerPtr base);

// NewDefaultProviders whose direct dialers at the bottom of every chain honour `pin`.
std::shared_ptr<configurl::ProviderContainer> NewPinnedProviders(
    std::shared_ptr<const ServerPin> pin);

}  // namespace korvel::app
