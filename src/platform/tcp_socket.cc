#include "platform/tcp_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include "platform/dial_targets.h"
#include "platform/hop_limit.h"
#include "platform/socket_address.h"
#include "platform/socket_errors.h"

namespace korvel::platform {
namespace {

constexpr std::string_view kNet = "tcp";

int socketFamily(int fd) {
  SockAddr sa;
  sa.len = sizeof(sa.storage);
  if (::getsockname(fd, sa.get(), &sa.len) != 0) return AF_UNSPEC;
  return sa.storage.ss_family;
}

Error setNoDelay(int fd) {
  int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return Error::FromErrno("setsockopt", errno);
  }
  return Error();
}

// Waits for a non-blocking connect to finish; empty once connected.
Error finishConnect(Socket& socket, const Context& ctx) {
  Socket::Call call(socket, IoDirection::kWrite, &ctx);
  for (;;) {
    if (Error why = call.Stopped()) return why;
    if (Error err = call.Wait(POLLOUT)) return err;
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(call.fd(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) {
      return Error::FromErrno("getsockopt", errno);
    }
    if (soerr == EINPROGRESS || soerr == EALREADY || soerr == EINTR) continue;
    if (soerr != 0) return Error::FromErrno("connect", soerr);
    // Woken without an error: connected only if the peer is known by now.
    SockAddr peer;
    peer.len = sizeof peer.storage;
    if (::getpeername(call.fd(), peer.get(), &peer.len) == 0) return Error();
    if (errno != ENOTCONN) return Error::FromErrno("getpeername", errno);
  }
}

}  // namespace

Result<std::unique_ptr<TcpSocket>> TcpSocket::Dial(const Context& ctx, std::string_view address) {
  auto targets = ResolveDialTargets(ctx, kNet, address);
  if (!targets) return targets.error();
  Error first;
  for (const IpEndpoint& target : *targets) {
    auto sock = Connect(ctx, target);
    if (sock) return sock;
    if (!first) first = sock.error();
    if (ctx.Done()) break;
  }
  return first;
}

Result<std::unique_ptr<TcpSocket>> TcpSocket::Connect(const Context& ctx,
                                                      const IpEndpoint& remote) {
  auto fail = [&](const Error& cause) { return OpError("dial", kNet, {}, remote, cause); };
  if (Error err = ctx.Err()) return fail(err);
  const int family = FamilyOf(remote.ip);
  auto fd = Socket::OpenDescriptor(family, SOCK_STREAM);
  if (!fd) return fail(fd.error());
  // Owns the descriptor from here on, whatever happens below.
  std::unique_ptr<TcpSocket> sock(new TcpSocket(*fd, family));
  if (Error err = setNoDelay(*fd)) return fail(err);
  auto sa = ToSockAddr(remote, family);
  if (!sa) return fail(sa.error());
  if (::connect(*fd, sa->get(), sa->len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return fail(Error::FromErrno("connect", errno));
    if (Error err = finishConnect(sock->socket_, ctx)) return fail(err);
  }
  sock->local_ = LocalEndpointOf(*fd);
  sock->remote_ = RemoteEndpointOf(*fd);
  return sock;
}

TcpSocket::TcpSocket(int fd, int family) : socket_(fd), family_(family) {}

TcpSocket::TcpSocket(int fd)
    : socket_(fd),
      family_(socketFamily(fd)),
      local_(LocalEndpointOf(fd)),
      remote_(RemoteEndpointOf(fd)) {
  (void)setNoDelay(fd);
}

Error TcpSocket::opError(std::string_view op, const Error& cause) const {
  return OpError(op, kNet, local_, remote_, cause);
}

IoResult TcpSocket::Read(Bytes buf) {
  if (buf.empty()) return {};
  Socket::Call call(socket_, IoDirection::kRead);
  for (;;) {
    if (Error why = call.Stopped()) return {0, opError("read", why)};
    ssize_t n = ::recv(call.fd(), buf.data(), buf.size(), 0);
    if (n > 0) return {static_cast<size_t>(n), Error()};
    if (n == 0) return {0, kEndOfStream};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return {0, opError("read", Error::FromErrno("read", errno))};
    }
    if (Error err = call.Wait(POLLIN)) return {0, opError("read", err)};
  }
}

IoResult TcpSocket::Write(ConstBytes buf) {
  iovec iov[1] = {{const_cast<uint8_t*>(buf.data()), buf.size()}};
  return sendAll(iov, 1);
}

IoResult TcpSocket::WriteTwo(ConstBytes first, ConstBytes second) {
  iovec iov[2] = {{const_cast<uint8_t*>(first.data()), first.size()},
                  {const_cast<uint8_t*>(second.data()), second.size()}};
  return sendAll(iov, 2);
}

IoResult TcpSocket::sendAll(iovec* iov, int count) {
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += iov[i].iov_len;
  if (total == 0) return {};
  std::lock_guard lock(write_mu_);
  Socket::Call call(socket_, IoDirection::kWrite);
  size_t done = 0;
  for (;;) {
    if (Error why = call.Stopped()) return {done, opError("write", why)};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(call.fd(), &msg, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      if (done == total) return {done, Error()};
      // Skip what was sent and go on with the rest.
      size_t sent = static_cast<size_t>(n);
      while (sent >= iov->iov_len) {
        sent -= iov->iov_len;
        ++iov;
        --count;
      }
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + sent;
      iov->iov_len -= sent;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return {done, opError("write", Error::FromErrno("write", errno))};
    }
    if (Error err = call.Wait(POLLOUT)) return {done, opError("write", err)};
  }
}

Error TcpSocket::CloseRead() {
  Socket::Hold hold(socket_);
  if (!hold.ok()) return opError("close", kNetClosed);
  if (::shutdown(hold.fd(), SHUT_RD) != 0) {
    return opError("close", Error::FromErrno("shutdown", errno));
  }
  return Error();
}

Error TcpSocket::CloseWrite() {
  Socket::Hold hold(socket_);
  if (!hold.ok()) return opError("close", kNetClosed);
  if (::shutdown(hold.fd(), SHUT_WR) != 0) {
    return opError("close", Error::FromErrno("shutdown", errno));
  }
  return Error();
}

Error TcpSocket::Close() {
  if (Error err = socket_.Close()) return opError("close", err);
  return Error();
}

Error TcpSocket::SetReadDeadline(TimePoint t) {
  if (Error err = socket_.SetDeadline(IoDirection::kRead, t)) return opError("set", err);
  return Error();
}

Error TcpSocket::SetWriteDeadline(TimePoint t) {
  if (Error err = socket_.SetDeadline(IoDirection::kWrite, t)) return opError("set", err);
  return Error();
}

Error TcpSocket::SetDeadline(TimePoint t) {
  if (Error err = SetReadDeadline(t)) return err;
  return SetWriteDeadline(t);
}

Result<int> TcpSocket::HopLimit() {
  Socket::Hold hold(socket_);
  if (!hold.ok()) return opError("getsockopt", kNetClosed);
  Result<int> hops = GetHopLimit(hold.fd(), HopLimitOptionFor(local_.ip));
  if (!hops) return opError("getsockopt", hops.error());
  return hops;
}

Error TcpSocket::SetHopLimit(int hops) {
  Socket::Hold hold(socket_);
  if (!hold.ok()) return opError("setsockopt", kNetClosed);
  if (Error err = platform::SetHopLimit(hold.fd(), HopLimitOptionFor(local_.ip), hops)) {
    return opError("setsockopt", err);
  }
  return Error();
}

Result<int> TcpSocket::GetIntOption(int level, int name) {
  Socket::Hold hold(socket_);
  if (!hold.ok()) return opError("getsockopt", kNetClosed);
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(hold.fd(), level, name, &value, &len) != 0) {
    return opError("getsockopt", Error::FromErrno("getsockopt", errno));
  }
  return value;
}

Error TcpSocket::SetIntOption(int level, int name, int value) {
  Socket::Hold hold(socket_);
  if (!hold.ok()) return opError("setsockopt", kNetClosed);
  if (::setsockopt(hold.fd(), level, name, &value, sizeof value) != 0) {
    return opError("setsockopt", Error::FromErrno("setsockopt", errno));
  }
  return Error();
}

}  // namespace korvel::platform
