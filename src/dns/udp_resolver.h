#pragma once

#include <string_view>

#include "dns/resolver.h"
#include "transport/interfaces.h"

namespace korvel::dns {

// Plain DNS over UDP to `server_address` (port 53 when it has none), each query
// on a datagram connection of its own from `dialer`. Datagrams that do not parse
// or do not answer the query are skipped; their errors show only when no answer
// comes. Without a deadline in the context a query is limited as query_limits.h
// says, and sent a second time when the first wait passes without an answer.
ResolverPtr NewUDPResolver(transport::PacketDialerPtr dialer, std::string_view server_address);

}  // namespace korvel::dns
