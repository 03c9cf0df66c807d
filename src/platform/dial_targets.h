#pragma once

#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/ip_endpoint.h"

namespace korvel::platform {

// The endpoints to try, in order, for dialing "host:port" on `network` ("tcp"
// or "udp"). An empty host means this machine. Errors are prefixed with
// "dial NETWORK", as in "dial tcp: lookup nosuch.invalid: no such host".
Result<std::vector<IpEndpoint>> ResolveDialTargets(const Context& ctx, std::string_view network,
                                                   std::string_view address);

// The endpoint to bind for listening on "host:port"; an empty host (or an empty
// address) means every local address, returned as an empty IP.
Result<IpEndpoint> ResolveListenEndpoint(const Context& ctx, std::string_view network,
                                         std::string_view address);

}  // namespace korvel::platform
