#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/ip_address.h"
#include "base/result.h"
#include "platform/tun/network_configurator.h"

namespace korvel::app {

// The host that the tunnel's own transport connects to: the one destination
// that must keep the old route, or its connections would loop into the tunnel.
//
// That is the innermost element that names a server (`ss` or `socks5`; for an
// `ss` key the server it names, in either form), because the elements written
// before it only reshape or carry its connection. An `override` beneath it that
// sets a host replaces the dialed host, so the lowest such override gives the
// host instead. Every other element (split, tlsfrag, disorder, tls, ws, do53,
// doh, ...) dials the address it is given and is passed over. Without port or
// brackets; empty when the text is empty, does not parse, or names no server.
std::string ServerHost(std::string_view config);

using LookupFunc =
    std::function<Result<std::vector<IpAddress>>(const Context&, std::string_view host)>;

// How long Connect waits for the server's name to resolve.
inline constexpr Duration kServerLookupTimeout = std::chrono::seconds(10);

// `host` with every address it has right now, one host route each. A literal is
// its own address; a name is looked up before the tunnel takes the traffic to
// the DNS servers, and a failed lookup is returned, since the tunnel could not
// reach the server anyway. An empty host gives no addresses.
Result<platform::tun::ServerRoute> ResolveServerRoute(const std::string& host,
                                                      const LookupFunc& lookup);
Result<platform::tun::ServerRoute> ResolveServerRoute(const std::string& host);

}  // namespace korvel::app
