#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace korvel {

struct HostPort {
  std::string host;  // without brackets
  std::string port;  // as written
};

// Splits "host:port", "[v6]:port" (and "[v6%zone]:port") into host and port.
// Errors read like "address 1.2.3.4: missing port in address".
Result<HostPort> SplitHostPort(std::string_view address);

// Joins host and port, putting a host with a colon in square brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace korvel
