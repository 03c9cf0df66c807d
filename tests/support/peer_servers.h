#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/peer_process.h"

namespace korvel::testing {

// A real proxy server on a free loopback port, stopped by its PID on destruction.
struct RunningPeer {
  PeerProcess process;
  uint16_t port = 0;
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
};

// ss-server (shadowsocks-libev) with TCP and UDP relays.
Result<RunningPeer> StartSsServer(const std::string& cipher, const std::string& password);

// microsocks: CONNECT only; with a user name it requires RFC 1929 authentication.
Result<RunningPeer> StartMicrosocks(const std::optional<std::pair<std::string, std::string>>& auth);

// danted: CONNECT and UDP ASSOCIATE without authentication, loopback only.
Result<RunningPeer> StartDanted();

}  // namespace korvel::testing
