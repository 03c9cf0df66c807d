#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/peer_process.h"

namespace korvel::testing {

// A real proxy server on a free loopback port, stopped by its PID on destruction.
struct RunningPeer {
  PeerProcess process;
  uint16_t port = 0;
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
};

// ss-server (shadowsocks-libev) with TCP and UDP relays. `extra_args` go to
// ss-server as they are; note that by default it drops UDP answers larger than
// about 1400 bytes, and "--mtu" raises that limit.
Result<RunningPeer> StartSsServer(const std::string& cipher, const std::string& password,
                                  const std::vector<std::string>& extra_args = {});

// The one account of a danted started with authentication.
inline constexpr const char* kDantedUser = "korveltest";
inline constexpr const char* kDantedPassword = "s3cret-pw";

// danted: CONNECT and UDP ASSOCIATE, loopback only. With `require_password`
// it accepts only kDantedUser/kDantedPassword (RFC 1929); danted checks them
// against the system's user database, so it then runs in a private mount
// namespace where that account exists, leaving the machine's own files alone.
Result<RunningPeer> StartDanted(bool require_password);

}  // namespace korvel::testing
