#pragma once

#include <string>

#include "tests/support/peer_servers.h"

namespace korvel::testing {

// ws_peer.py on a free loopback port. With `relay_port` its /tcp and /udp paths
// relay to that port; with a certificate it speaks TLS (wss).
Result<RunningPeer> StartWebSocketPeer(uint16_t relay_port = 0, const std::string& cert = "",
                                       const std::string& key = "");

}  // namespace korvel::testing
