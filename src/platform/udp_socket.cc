/*
 * Opens UDP sockets and moves one datagram per call over them. Dial and Listen resolve the
 * address, open a native socket and then record the endpoints that the system reports for it. Read
 * and ReadFrom share one loop, Write and WriteTo another; both loops try the system call first and
 * wait only when it would block. Failures on an open socket are wrapped with the operation, the
 * network and the endpoints.
 */
#include "platform/udp_socket.h"

#include "platform/bound_descriptor.h"
#include "platform/dial_targets.h"
#include "platform/socket_address.h"
#include "platform/socket_errors.h"
#include "platform/socket_system.h"

namespace korvel::platform {
namespace {

constexpr std::string_view kNet = "udp";

}  // namespace

Result<std::unique_ptr<UdpSocket>> UdpSocket::Dial(const Context& ctx, std::string_view address) {
  auto targets = ResolveDialTargets(ctx, kNet, address);
  if (!targets) return targets.error();
  Error first;
  // The first address that connects wins. When all fail, the caller gets the error of the first
  // one tried, since later failures do not overwrite it.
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
  auto s = OpenSocket(family, SOCK_DGRAM);
  if (!s) return fail(s.error());
  // The owner exists before the steps that can still fail, so an early return below drops the
  // descriptor along with it.
  std::unique_ptr<UdpSocket> sock(new UdpSocket(*s, family));
  auto sa = ToSockAddr(remote, family);
  if (!sa) return fail(sa.error());
  // A UDP connect only records the peer; it never waits.
  if (SystemCode code = SysConnect(*s, *sa)) return fail(SocketError("connect", code));
  // Asked only after the connect, because that is when the system settles the local address and
  // port of a socket that was not bound.
  sock->local_ = LocalEndpointOf(*s);
  sock->remote_ = RemoteEndpointOf(*s);
  return sock;
}

Result<std::unique_ptr<UdpSocket>> UdpSocket::Listen(const Context& ctx, std::string_view address) {
  auto local = ResolveListenEndpoint(ctx, kNet, address);
  if (!local) return local.error();
  auto s = OpenBoundDescriptor(SOCK_DGRAM, *local);
  if (!s) return OpError("listen", kNet, *local, {}, s.error());
  // The family is taken from the open descriptor, since WriteTo later has to convert each peer to
  // the form that this very socket accepts.
  std::unique_ptr<UdpSocket> sock(new UdpSocket(*s, FamilyOfSocket(*s)));
  if (Error err = PrepareUnboundUdpSocket(*s)) return OpError("listen", kNet, *local, {}, err);
  sock->local_ = LocalEndpointOf(*s);
  return sock;
}

UdpSocket::UdpSocket(NativeSocket s, int family) : socket_(s), family_(family) {}

Error UdpSocket::opError(std::string_view op, const Error& cause, const IpEndpoint& remote) const {
  return OpError(op, kNet, local_, remote, cause);
}

IoResult UdpSocket::Read(Bytes buf) {
  ReadFromResult r = readDatagram(buf, /*want_source=*/false);
  return {r.n, r.err};
}

// The null address sends to the connected peer; remote_ is passed for the error text only.
IoResult UdpSocket::Write(ConstBytes buf) { return writeDatagram(buf, nullptr, remote_); }

UdpSocket::ReadFromResult UdpSocket::ReadFrom(Bytes buf) {
  return readDatagram(buf, /*want_source=*/true);
}

IoResult UdpSocket::WriteTo(ConstBytes buf, const IpEndpoint& to) {
  auto sa = ToSockAddr(to, family_);
  // A peer that cannot be expressed in the socket's address family fails here, with nothing sent.
  if (!sa) return {0, opError("write", sa.error(), to)};
  return writeDatagram(buf, &*sa, to);
}

UdpSocket::ReadFromResult UdpSocket::readDatagram(Bytes buf, bool want_source) {
  Socket::Call call(socket_, IoDirection::kRead);
  for (;;) {
    // Asked again on every turn, so that an interrupted call, which retries without waiting, still
    // sees a reason to stop.
    if (Error why = call.Stopped()) return {0, {}, opError("read", why, remote_)};
    SockAddr from;
    // Without want_source no address is requested, `from` stays unfilled and the result carries an
    // empty endpoint.
    DatagramResult r = SysRecvDatagram(call.fd(), buf, want_source ? &from : nullptr);
    if (r.code == 0) {
      IpEndpoint source = want_source ? FromSockAddr(from.get(), from.len) : IpEndpoint{};
      // Data and error come back together here: a 100-byte datagram read into 10 bytes gives n =
      // 10, the source and the error. The other failures return 0 bytes and no source.
      if (r.truncated) return {r.n, source, opError("read", kDatagramTruncated, remote_)};
      return {r.n, source, Error()};
    }
    if (Interrupted(r.code)) continue;
    if (!WouldBlock(r.code)) {
      return {0, {}, opError("read", SocketError(want_source ? "recvfrom" : "recv", r.code), remote_)};
    }
    // A wait that ends without an error only makes another try worthwhile; the receive above may
    // block again and lead back here.
    if (Error err = call.Wait()) return {0, {}, opError("read", err, remote_)};
  }
}

// A null `to` means the connected peer and also selects "send" over "sendto" in the error text.
// `peer` does not affect where the datagram goes; it is only named in errors.
IoResult UdpSocket::writeDatagram(ConstBytes buf, const SockAddr* to, const IpEndpoint& peer) {
  Socket::Call call(socket_, IoDirection::kWrite);
  for (;;) {
    if (Error why = call.Stopped()) return {0, opError("write", why, peer)};
    SysResult r = SysSendDatagram(call.fd(), buf, to);
    if (r.code == 0) return {r.n, Error()};
    if (Interrupted(r.code)) continue;
    if (!WouldBlock(r.code)) {
      return {0, opError("write", SocketError(to ? "sendto" : "send", r.code), peer)};
    }
    if (Error err = call.Wait()) return {0, opError("write", err, peer)};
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
  // The read side goes first; if it fails, the write deadline keeps its old value.
  if (Error err = SetReadDeadline(t)) return err;
  return SetWriteDeadline(t);
}

}  // namespace korvel::platform
