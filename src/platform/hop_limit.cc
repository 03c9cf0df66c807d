#include "platform/hop_limit.h"

#include "platform/socket_system.h"

namespace korvel::platform {

// The option numbers differ between systems (Winsock's IP_TTL and
// IPV6_UNICAST_HOPS are both 4), so they always come from the system's headers.
HopLimitOption HopLimitOptionFor(const IpAddress& local) {
  if (local.Unmap().IsV4()) return {IPPROTO_IP, IP_TTL};
  return {IPPROTO_IPV6, IPV6_UNICAST_HOPS};
}

Result<int> GetHopLimit(NativeSocket socket, HopLimitOption option) {
  return GetIntSocketOption(socket, option.level, option.name);
}

Error SetHopLimit(NativeSocket socket, HopLimitOption option, int hops) {
  return SetIntSocketOption(socket, option.level, option.name, hops);
}

}  // namespace korvel::platform
