#pragma once

#include <string>
#include <string_view>

namespace korvel::dns {

// `address` with `default_port` added when it has none: "192.0.2.1" gives
// "192.0.2.1:53", "2001:db8::1" gives "[2001:db8::1]:53", "host:" gives
// "host:53"; an address with a port is returned unchanged.
std::string ensurePort(std::string_view address, std::string_view default_port);

}  // namespace korvel::dns
