#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/ip_address.h"
#include "base/result.h"

// The system resolver's two look-ups, behind resolver.h; implemented by
// resolver_posix.cc and resolver_windows.cc.
namespace korvel::platform {

// The addresses of `host`, duplicates removed, in the system's order. Blocks.
// Errors read "lookup HOST: no such host" or "lookup HOST: " and the system's text.
Result<std::vector<IpAddress>> SystemLookupHost(const std::string& host);

// The port of `service` for `proto` ("tcp" or "udp") in the service database.
std::optional<uint16_t> SystemLookupService(const std::string& service, const std::string& proto);

// "lookup HOST: no such host".
Error NoSuchHost(const std::string& host);

}  // namespace korvel::platform
