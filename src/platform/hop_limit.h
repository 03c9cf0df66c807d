#pragma once

#include <cstdint>

#include "base/ip_address.h"
#include "base/result.h"
#include "platform/native_socket.h"

namespace korvel::platform {

// The socket option that holds the unicast hop limit of the packets a socket
// sends from `local`: IP_TTL at the IP level for IPv4, IPV6_UNICAST_HOPS at the
// IPv6 level for IPv6.
//
// An IPv4-mapped IPv6 address counts as IPv4: a dual-stack socket talking to an
// IPv4 peer sends IPv4 packets, and their time-to-live follows IP_TTL only. The
// IPv6 option is accepted on such a socket but leaves those packets untouched, so
// choosing it would make a change of the hop limit silently do nothing.
struct HopLimitOption {
  int level = 0;
  int name = 0;
};
HopLimitOption HopLimitOptionFor(const IpAddress& local);

// Reads and writes the option as the 4-byte integer both systems use. Errors carry
// the system's text, as "getsockopt: bad file descriptor".
Result<int> GetHopLimit(NativeSocket socket, HopLimitOption option);
Error SetHopLimit(NativeSocket socket, HopLimitOption option, int hops);

}  // namespace korvel::platform
