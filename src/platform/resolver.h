#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/ip_address.h"
#include "base/result.h"

namespace korvel::platform {

// The addresses of `host` from the system resolver, in the order it gives them.
// The lookup runs on a task of its own, so the end of `ctx` returns at once
// (the abandoned lookup finishes in the background). Errors read
// "lookup HOST: no such host".
Result<std::vector<IpAddress>> LookupIP(const Context& ctx, std::string_view host);

// A port number for `service` and `network` ("tcp", "udp", optionally with 4
// or 6): decimal digits are taken as they are ("" is port 0), anything else is
// looked up in the system's service database. Errors read
// "lookup udp/nosuch: unknown port" or "address 70000: invalid port".
Result<uint16_t> LookupPort(std::string_view network, std::string_view service);

}  // namespace korvel::platform
