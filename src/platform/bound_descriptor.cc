/*
 * Opens a socket and binds it to a local endpoint, closing the descriptor again if a step after
 * the open fails; on success the caller owns it.
 */
#include "platform/bound_descriptor.h"

#include <cerrno>

#include "platform/socket_address.h"
#include "platform/socket_system.h"

namespace korvel::platform {
namespace {

Result<NativeSocket> openAndBind(int family, int type, const IpEndpoint& local, bool dual_stack) {
  auto s = OpenSocket(family, type);
  if (!s) return s.error();
  auto fail = [&](const Error& err) {
    CloseSocket(*s);
    return err;
  };
  if (type == SOCK_STREAM) {
    if (Error err = PrepareListeningSocket(*s)) return fail(err);
  }
  if (dual_stack) {
    // Must come before the bind: the option cannot be changed on a bound socket.
    if (Error err = SetIntSocketOption(*s, IPPROTO_IPV6, IPV6_V6ONLY, 0)) return fail(err);
  }
  auto sa = ToSockAddr(local, family);
  if (!sa) return fail(sa.error());
  if (SystemCode code = SysBind(*s, *sa)) return fail(SocketError("bind", code));
  return *s;
}

}  // namespace

Result<NativeSocket> OpenBoundDescriptor(int type, const IpEndpoint& local) {
  if (!local.ip.empty()) return openAndBind(FamilyOf(local.ip), type, local, false);
  uint8_t any6[16] = {};
  auto s = openAndBind(AF_INET6, type, {IpAddress::V6(any6), local.port}, true);
  // Only a system without IPv6 leads to the IPv4 attempt. Other errors, such as a port in use, are
  // returned as they are.
  if (s || s.error().Errno() != EAFNOSUPPORT) return s;
  uint8_t any4[4] = {};
  return openAndBind(AF_INET, type, {IpAddress::V4(any4), local.port}, false);
}

}  // namespace korvel::platform
