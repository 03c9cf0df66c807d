#pragma once

#include "base/result.h"
#include "platform/ip_endpoint.h"

namespace korvel::platform {

// A new non-blocking descriptor of `type` bound to `local`. An empty IP means
// every local address: a dual-stack IPv6 socket where the system has IPv6,
// else an IPv4 one. Errors read "bind: address already in use" and the like.
Result<int> OpenBoundDescriptor(int type, const IpEndpoint& local);

}  // namespace korvel::platform
