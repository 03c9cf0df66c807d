#pragma once

#include "base/result.h"
#include "platform/ip_endpoint.h"
#include "platform/native_socket.h"
#include "platform/socket_headers.h"

namespace korvel::platform {

// A socket address in the form the system calls take.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

int FamilyOf(const IpAddress& ip);

// The address of `ep` for a socket of `family`: an IPv4 address becomes
// IPv4-mapped for an IPv6 socket. An IPv6 address on an IPv4 socket fails.
Result<SockAddr> ToSockAddr(const IpEndpoint& ep, int family);

// IPv4-mapped IPv6 addresses come back as IPv4, so that a dual-stack socket
// reports its IPv4 peers in the same form as an IPv4 socket would.
IpEndpoint FromSockAddr(const sockaddr* sa, socklen_t len);

// getsockname / getpeername of `s`; an empty endpoint on failure.
IpEndpoint LocalEndpointOf(NativeSocket s);
IpEndpoint RemoteEndpointOf(NativeSocket s);
// The address family of `s`, AF_UNSPEC when unknown.
int FamilyOfSocket(NativeSocket s);

}  // namespace korvel::platform
