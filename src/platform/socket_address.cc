/*
 * Converts between endpoints and the system's socket addresses, and asks a socket for its own.
 * ToSockAddr fills zeroed storage and sets the length that system calls need; FromSockAddr
 * reverses it. The endpoint queries pass what the kernel wrote through FromSockAddr, so they share
 * its unmapping and its empty result for unknown families.
 */
#include "platform/socket_address.h"

#include <cerrno>
#include <cstring>

#include "base/hostport.h"

namespace korvel::platform {

std::string IpEndpoint::String() const { return JoinHostPort(ip.String(), std::to_string(port)); }

int FamilyOf(const IpAddress& ip) { return ip.IsV6() ? AF_INET6 : AF_INET; }

Result<SockAddr> ToSockAddr(const IpEndpoint& ep, int family) {
  SockAddr out;
  if (family == AF_INET) {
    if (!ep.ip.IsV4()) {
      return Error::FromErrno("", EAFNOSUPPORT, "address family not supported by protocol");
    }
    auto* sin = reinterpret_cast<sockaddr_in*>(&out.storage);
    sin->sin_family = AF_INET;
    // Network byte order: port 443 (0x01BB) is stored as the bytes 01 BB.
    sin->sin_port = htons(ep.port);
    std::memcpy(&sin->sin_addr, ep.ip.bytes(), 4);
    out.len = sizeof(sockaddr_in);
    return out;
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(ep.port);
  if (ep.ip.IsV4()) {
    sin6->sin6_addr.s6_addr[10] = 0xff;
    sin6->sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&sin6->sin6_addr.s6_addr[12], ep.ip.bytes(), 4);
  } else if (ep.ip.IsV6()) {
    std::memcpy(&sin6->sin6_addr, ep.ip.bytes(), 16);
  }
  out.len = sizeof(sockaddr_in6);
  return out;
}

IpEndpoint FromSockAddr(const sockaddr* sa, socklen_t len) {
  IpEndpoint ep;
  // The length is checked before the cast, so a short address is never read past its end.
  if (sa->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    ep.ip = IpAddress::V4(reinterpret_cast<const uint8_t*>(&sin->sin_addr));
    ep.port = ntohs(sin->sin_port);
  } else if (sa->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ep.ip = IpAddress::V6(sin6->sin6_addr.s6_addr).Unmap();
    ep.port = ntohs(sin6->sin6_port);
  }
  return ep;
}

IpEndpoint LocalEndpointOf(NativeSocket s) {
  SockAddr sa;
  // In: the room available; out: the length written. Left at 0, the call would store no address.
  sa.len = sizeof(sa.storage);
  if (::getsockname(s, sa.get(), &sa.len) != 0) return {};
  return FromSockAddr(sa.get(), sa.len);
}

IpEndpoint RemoteEndpointOf(NativeSocket s) {
  SockAddr sa;
  sa.len = sizeof(sa.storage);
  if (::getpeername(s, sa.get(), &sa.len) != 0) return {};
  return FromSockAddr(sa.get(), sa.len);
}

int FamilyOfSocket(NativeSocket s) {
  SockAddr sa;
  sa.len = sizeof(sa.storage);
  if (::getsockname(s, sa.get(), &sa.len) != 0) return AF_UNSPEC;
  return sa.storage.ss_family;
}

}  // namespace korvel::platform
