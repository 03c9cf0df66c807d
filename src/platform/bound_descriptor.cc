#include "platform/bound_descriptor.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/socket.h"
#include "platform/socket_address.h"

namespace korvel::platform {
namespace {

Result<int> openAndBind(int family, int type, const IpEndpoint& local, bool dual_stack) {
  auto fd = Socket::OpenDescriptor(family, type);
  if (!fd) return fd.error();
  auto fail = [&](std::string_view op) {
    Error err = Error::FromErrno(op, errno);
    ::close(*fd);
    return err;
  };
  int on = 1;
  if (type == SOCK_STREAM && ::setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return fail("setsockopt");
  }
  int off = 0;
  if (dual_stack && ::setsockopt(*fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    return fail("setsockopt");
  }
  auto sa = ToSockAddr(local, family);
  if (!sa) {
    ::close(*fd);
    return sa.error();
  }
  if (::bind(*fd, sa->get(), sa->len) != 0) return fail("bind");
  return *fd;
}

}  // namespace

Result<int> OpenBoundDescriptor(int type, const IpEndpoint& local) {
  if (!local.ip.empty()) return openAndBind(FamilyOf(local.ip), type, local, false);
  uint8_t any6[16] = {};
  auto fd = openAndBind(AF_INET6, type, {IpAddress::V6(any6), local.port}, true);
  if (fd || fd.error().Errno() != EAFNOSUPPORT) return fd;
  uint8_t any4[4] = {};
  return openAndBind(AF_INET, type, {IpAddress::V4(any4), local.port}, false);
}

}  // namespace korvel::platform
