#pragma once

#include <string_view>

#include "base/result.h"
#include "transport/net_address.h"

namespace korvel::transport {

// Builds an address of kind `network` from "host:port". The port may be a
// service name ("ns.example:domain" gives "ns.example:53"). An IP host gives
// an IP address, allowed only for "tcp" and "udp" ("unknown network udp4"
// otherwise); any other host is kept unresolved.
Result<NetAddress> MakeNetAddr(std::string_view network, std::string_view address);

}  // namespace korvel::transport
