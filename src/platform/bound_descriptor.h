#pragma once

#include "base/result.h"
#include "platform/ip_endpoint.h"
#include "platform/native_socket.h"

namespace korvel::platform {

// A new non-blocking socket of `type` bound to `local`. An empty IP means every
// local address: a dual-stack IPv6 socket where the system has IPv6, else an
// IPv4 one. Errors read "bind: address already in use" and the like.
Result<NativeSocket> OpenBoundDescriptor(int type, const IpEndpoint& local);

}  // namespace korvel::platform
