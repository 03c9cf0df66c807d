/*
 * Chooses the socket option for an address family and reads or sets it through getsockopt and
 * setsockopt, taking errno right after a failed call.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/hop_limit.h"

namespace korvel::platform {

HopLimitOption HopLimitOptionFor(const IpAddress& local) {
  if (local.Unmap().IsV4()) return {IPPROTO_IP, IP_TTL};
  return {IPPROTO_IPV6, IPV6_UNICAST_HOPS};
}

Result<int> GetHopLimit(NativeSocket socket, HopLimitOption option) {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(socket, option.level, option.name, &value, &len) != 0) {
    return Error::FromErrno("getsockopt", errno);
  }
  return value;
}

Error SetHopLimit(NativeSocket socket, HopLimitOption option, int hops) {
  if (::setsockopt(socket, option.level, option.name, &hops, sizeof hops) != 0) {
    return Error::FromErrno("setsockopt", errno);
  }
  return Error();
}

}  // namespace korvel::platform
