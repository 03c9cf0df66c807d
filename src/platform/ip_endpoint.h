#pragma once

#include <cstdint>
#include <string>

#include "base/ip_address.h"

namespace korvel::platform {

// An IP address and a port: one end of a socket.
struct IpEndpoint {
  IpAddress ip;
  uint16_t port = 0;

  // "127.0.0.1:53" or "[::1]:53".
  std::string String() const;

  friend bool operator==(const IpEndpoint& a, const IpEndpoint& b) {
    return a.ip == b.ip && a.port == b.port;
  }
};

}  // namespace korvel::platform
