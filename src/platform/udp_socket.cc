#include "platform/udp_socket.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/bound_descriptor.h"
#include "platform/dial_targets.h"
#include "platform/socket_address.h"
#include "platform/socket_errors.h"

namespace korvel::platform {
namespace {

constexpr std::string_view kNet = "udp";

int socketFamily(int fd) {
  SockAddr sa;
  sa.len = sizeof(sa.storage);
  if (::getsockname(fd, sa.get(), &sa.len) != 0) return AF_UNSPEC;
  return sa.storage.ss_family;
}

}  // namespace

Result<std::unique_ptr<UdpSocket>> UdpSocket::Dial(const Context& ctx, std::string_view address) {
  auto targets = ResolveDialTargets(ctx, kNet, address);
  if (!targets) return targets.error();
  Error first;
  for (const IpEndpoint& target : *targets) {
    auto sock = connectTo(target);
    if (sock) return sock;
    if (!first) first = sock.error();
  }
  return first;
}

Result<std::unique_ptr<UdpSocket>> UdpSocket::connectTo(const IpEndpoint& remote) {
  auto fail = [&](const Error& cause) { return OpError("dial", kNet, {}, remote, cause); };
  const int family = FamilyOf(remote.ip);
  auto fd = Socket::OpenDescriptor(family, SOCK_DGRAM);
  if (!fd) return fail(fd.error());
  std::unique_ptr<UdpSocket> sock(new UdpSocket(*fd, family));
  auto sa = ToSockAddr(remote, family);
  if (!sa) return fail(sa.error());
  // A UDP connect only records the peer; it never waits.
  if (::connect(*fd, sa->get(), sa->len) != 0) return fail(Error::FromErrno("connect", errno));
  sock->local_ = LocalEndpointOf(*fd);
  sock->remote_ = RemoteEndpointOf(*fd);
  return sock;
}

Result<std::unique_ptr<UdpSocket>> UdpSocket::Listen(const Context& ctx, std::string_view address) {
  auto local = ResolveListenEndpoint(ctx, kNet, address);
  if (!local) return local.error();
  auto fd = OpenBoundDescriptor(SOCK_DGRAM, *local);
  if (!fd) return OpError("listen", kNet, *local, {}, fd.error());
  std::unique_ptr<UdpSocket> sock(new UdpSocket(*fd, socketFamily(*fd)));
  sock->local_ = LocalEndpointOf(*fd);
  return sock;
}

UdpSocket::UdpSocket(int fd, int family) : socket_(fd), family_(family) {}

Error UdpSocket::opError(std::string_view op, const Error& cause, const IpEndpoint& remote) const {
  return OpError(op, kNet, local_, remote, cause);
}

IoResult UdpSocket::Read(Bytes buf) {
  Socket::Call call(socket_, IoDirection::kRead);
  for (;;) {
    if (Error why = call.Stopped()) return {0, opError("read", why, remote_)};
    // With MSG_TRUNC the result is the datagram's real length, which tells a
    // datagram that filled the buffer exactly from one that did not fit.
    ssize_t n = ::recv(call.fd(), buf.data(), buf.size(), MSG_TRUNC);
    if (n >= 0) {
      size_t got = static_cast<size_t>(n);
      if (got > buf.size()) return {buf.size(), opError("read", kDatagramTruncated, remote_)};
      return {got, Error()};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return {0, opError("read", Error::FromErrno("recv", errno), remote_)};
    }
    if (Error err = call.Wait(POLLIN)) return {0, opError("read", err, remote_)};
  }
}

IoResult UdpSocket::Write(ConstBytes buf) {
  Socket::Call call(socket_, IoDirection::kWrite);
  for (;;) {
    if (Error why = call.Stopped()) return {0, opError("write", why, remote_)};
    ssize_t n = ::send(call.fd(), buf.data(), buf.size(), MSG_NOSIGNAL);
    if (n >= 0) return {static_cast<size_t>(n), Error()};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return {0, opError("write", Error::FromErrno("send", errno), remote_)};
    }
    if (Error err = call.Wait(POLLOUT)) return {0, opError("write", err, remote_)};
  }
}

UdpSocket::ReadFromResult UdpSocket::ReadFrom(Bytes buf) {
  Socket::Call call(socket_, IoDirection::kRead);
  for (;;) {
    if (Error why = call.Stopped()) return {0, {}, opError("read", why, remote_)};
    SockAddr from;
    from.len = sizeof from.storage;
    ssize_t n = ::recvfrom(call.fd(), buf.data(), buf.size(), MSG_TRUNC, from.get(), &from.len);
    if (n >= 0) {
      IpEndpoint source = FromSockAddr(from.get(), from.len);
      size_t got = static_cast<size_t>(n);
      if (got > buf.size()) {
        return {buf.size(), source, opError("read", kDatagramTruncated, remote_)};
      }
      return {got, source, Error()};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return {0, {}, opError("read", Error::FromErrno("recvfrom", errno), remote_)};
    }
    if (Error err = call.Wait(POLLIN)) return {0, {}, opError("read", err, remote_)};
  }
}

IoResult UdpSocket::WriteTo(ConstBytes buf, const IpEndpoint& to) {
  auto sa = ToSockAddr(to, family_);
  if (!sa) return {0, opError("write", sa.error(), to)};
  Socket::Call call(socket_, IoDirection::kWrite);
  for (;;) {
    if (Error why = call.Stopped()) return {0, opError("write", why, to)};
    ssize_t n = ::sendto(call.fd(), buf.data(), buf.size(), MSG_NOSIGNAL, sa->get(), sa->len);
    if (n >= 0) return {static_cast<size_t>(n), Error()};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return {0, opError("write", Error::FromErrno("sendto", errno), to)};
    }
    if (Error err = call.Wait(POLLOUT)) return {0, opError("write", err, to)};
  }
}

Error UdpSocket::Close() {
  if (Error err = socket_.Close()) return opError("close", err, remote_);
  return Error();
}

Error UdpSocket::SetReadDeadline(TimePoint t) {
  if (Error err = socket_.SetDeadline(IoDirection::kRead, t)) return opError("set", err, remote_);
  return Error();
}

Error UdpSocket::SetWriteDeadline(TimePoint t) {
  if (Error err = socket_.SetDeadline(IoDirection::kWrite, t)) return opError("set", err, remote_);
  return Error();
}

Error UdpSocket::SetDeadline(TimePoint t) {
  if (Error err = SetReadDeadline(t)) return err;
  return SetWriteDeadline(t);
}

}  // namespace korvel::platform
