/*
 * Connects TCP sockets and moves bytes through them with blocking semantics on top of non-blocking
 * descriptors. Reads and full writes share one pattern: check whether the call was stopped, try
 * the system call, and wait for readiness only when it would block. Each such operation runs
 * inside a Socket::Call for its direction, while option and shutdown calls, which do not wait,
 * take a Socket::Hold. Writers are serialized by write_mu_, and a waiting read leaves a hint in
 * wait_first_ for the next one. Failures are wrapped with the operation and the endpoints known at
 * that point.
 */
#include "platform/tcp_socket.h"

#include "platform/dial_targets.h"
#include "platform/hop_limit.h"
#include "platform/socket_address.h"
#include "platform/socket_errors.h"
#include "platform/socket_system.h"

namespace korvel::platform {
namespace {

constexpr std::string_view kNet = "tcp";

Error setNoDelay(NativeSocket s) { return SetIntSocketOption(s, IPPROTO_TCP, TCP_NODELAY, 1); }

// Waits for a non-blocking connect to finish; empty once connected.
Error finishConnect(Socket& socket, const Context& ctx) {
  // The context goes into the call, so its end interrupts the wait below just as a close does.
  Socket::Call call(socket, IoDirection::kWrite, &ctx);
  for (;;) {
    if (Error why = call.Stopped()) return why;
    if (Error err = call.Wait()) return err;
    auto connected = ConnectOutcome(call.fd());
    if (!connected) return connected.error();
    // A false outcome means the connect is still in progress, so the loop waits again.
    if (*connected) return Error();
  }
}

}  // namespace

Result<std::unique_ptr<TcpSocket>> TcpSocket::Dial(const Context& ctx, std::string_view address) {
  auto targets = ResolveDialTargets(ctx, kNet, address);
  if (!targets) return targets.error();
  // Keeps the earliest failure: if the first address refuses and the second is unreachable, the
  // caller sees the refusal.
  Error first;
  for (const IpEndpoint& target : *targets) {
    auto sock = Connect(ctx, target);
    if (sock) return sock;
    if (!first) first = sock.error();
    // Once the context has ended, further addresses would fail at Connect's first check, so they
    // are not tried.
    if (ctx.Done()) break;
  }
  return first;
}

Result<std::unique_ptr<TcpSocket>> TcpSocket::Connect(const Context& ctx,
                                                      const IpEndpoint& remote) {
  auto fail = [&](const Error& cause) { return OpError("dial", kNet, {}, remote, cause); };
  // Checked before a socket is opened, so an ended context costs no descriptor.
  if (Error err = ctx.Err()) return fail(err);
  const int family = FamilyOf(remote.ip);
  auto s = OpenSocket(family, SOCK_STREAM);
  if (!s) return fail(s.error());
  // Owns the socket from here on, whatever happens below.
  std::unique_ptr<TcpSocket> sock(new TcpSocket(*s, family));
  if (Error err = PrepareTcpSocket(*s)) return fail(err);
  if (Error err = setNoDelay(*s)) return fail(err);
  auto sa = ToSockAddr(remote, family);
  if (!sa) return fail(sa.error());
  // A zero code means the connect completed at once and finishConnect is not needed. A code that
  // ConnectStarted accepts means it goes on in the background.
  if (SystemCode code = SysConnect(*s, *sa)) {
    if (!ConnectStarted(code)) return fail(SocketError("connect", code));
    if (Error err = finishConnect(sock->socket_, ctx)) return fail(err);
  }
  // The endpoints can be read only now, since the system picks the local port while connecting.
  // Errors before this point therefore name just the remote address given by the caller.
  sock->local_ = LocalEndpointOf(*s);
  sock->remote_ = RemoteEndpointOf(*s);
  return sock;
}

TcpSocket::TcpSocket(NativeSocket s, int family) : socket_(s), family_(family) {}

TcpSocket::TcpSocket(NativeSocket s)
    : socket_(s),
      family_(FamilyOfSocket(s)),
      local_(LocalEndpointOf(s)),
      remote_(RemoteEndpointOf(s)) {
  (void)PrepareTcpSocket(s);
  (void)setNoDelay(s);
}

Error TcpSocket::opError(std::string_view op, const Error& cause) const {
  return OpError(op, kNet, local_, remote_, cause);
}

IoResult TcpSocket::Read(Bytes buf) { return receive(buf, true); }

IoResult TcpSocket::ReadArrived(Bytes buf) { return receive(buf, false); }

// Shared by Read (wait true) and ReadArrived (wait false). Without waiting, a socket with nothing
// to read gives n == 0 and no error, and the wait_first_ hint is neither used nor changed.
IoResult TcpSocket::receive(Bytes buf, bool wait) {
  // An empty buffer must return here: a receive of zero bytes gives 0, which the code below would
  // take for the end of the stream.
  if (buf.empty()) return {};
  Socket::Call call(socket_, IoDirection::kRead);
  // A short, small read emptied the socket, and little time has passed since:
  // a receive now would mostly find nothing and cost a system call on every
  // turn of a request and its answer. Waiting first costs nothing extra when
  // the data is there, since the wait then returns at once.
  if (wait && wait_first_.exchange(false, std::memory_order_relaxed)) {
    if (Error why = call.Stopped()) return {0, opError("read", why)};
    if (Error err = call.Wait()) return {0, opError("read", err)};
  }
  for (;;) {
    if (Error why = call.Stopped()) return {0, opError("read", why)};
    SysResult r = SysRecv(call.fd(), buf);
    if (r.code == 0) {
      if (r.n == 0) return {0, kEndOfStream};
      // With a 4096-byte buffer, a read of 200 bytes sets the hint. One of 4096 does not, since
      // more may be queued, and neither does one of 2000, which is above kSmallRead. The exchange
      // above clears the hint, so it serves one read only.
      if (wait && r.n < buf.size() && r.n <= kSmallRead) {
        wait_first_.store(true, std::memory_order_relaxed);
      }
      return {r.n, Error()};
    }
    if (Interrupted(r.code)) continue;
    if (!WouldBlock(r.code)) return {0, opError("read", SocketError("read", r.code))};
    if (!wait) return {};
    if (Error err = call.Wait()) return {0, opError("read", err)};
  }
}

IoResult TcpSocket::Write(ConstBytes buf) { return sendAll(buf, {}); }

IoResult TcpSocket::WriteTwo(ConstBytes first, ConstBytes second) { return sendAll(first, second); }

// Returns the count sent so far along with any error, so a caller can tell how much of the two
// parts, taken as one run of bytes, went out.
IoResult TcpSocket::sendAll(ConstBytes first, ConstBytes second) {
  const size_t total = first.size() + second.size();
  if (total == 0) return {};
  ConstBytes parts[2] = {first, second};
  std::span<ConstBytes> rest(parts);
  // Held across the waits too, so that no other write can slip its bytes between two partial sends
  // of this one.
  std::lock_guard lock(write_mu_);
  Socket::Call call(socket_, IoDirection::kWrite);
  size_t done = 0;
  for (;;) {
    if (Error why = call.Stopped()) return {done, opError("write", why)};
    SysResult r = SysSendGather(call.fd(), rest);
    if (r.code == 0) {
      done += r.n;
      if (done == total) return {done, Error()};
      // Skip what was sent and go on with the rest.
      size_t sent = r.n;
      // With parts of 5 and 3 bytes and 6 sent, the first part is dropped, leaving sent at 1, and
      // the second shrinks to its last 2 bytes. The >= also drops empty parts. As done < total
      // here, a part with unsent bytes remains and stops the loop before `rest` runs out.
      while (sent >= rest.front().size()) {
        sent -= rest.front().size();
        rest = rest.subspan(1);
      }
      rest.front() = rest.front().subspan(sent);
      continue;
    }
    if (Interrupted(r.code)) continue;
    if (!WouldBlock(r.code)) return {done, opError("write", SocketError("write", r.code))};
    if (Error err = call.Wait()) return {done, opError("write", err)};
  }
}

IoResult TcpSocket::WriteImmediate(ConstBytes buf) {
  if (buf.empty()) return {};
  // Blocking on the mutex could mean waiting for another writer's whole transfer, so a busy lock
  // counts as nothing sent.
  std::unique_lock lock(write_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return {};
  Socket::Call call(socket_, IoDirection::kWrite);
  ConstBytes parts[1] = {buf};
  for (;;) {
    if (Error why = call.Stopped()) return {0, opError("write", why)};
    SysResult r = SysSendGather(call.fd(), parts);
    if (r.code == 0) return {r.n, Error()};
    if (Interrupted(r.code)) continue;
    if (WouldBlock(r.code)) return {};
    return {0, opError("write", SocketError("write", r.code))};
  }
}

// Hold, unlike Call, names no direction and is not used to wait. A socket that is already closed
// fails its ok() and is reported as kNetClosed.
Error TcpSocket::shutdownHalf(IoDirection half) {
  Socket::Hold hold(socket_);
  if (!hold.ok()) return opError("close", kNetClosed);
  if (SystemCode code = SysShutdown(hold.fd(), half)) {
    return opError("close", SocketError("shutdown", code));
  }
  return Error();
}

Error TcpSocket::CloseRead() { return shutdownHalf(IoDirection::kRead); }

Error TcpSocket::CloseWrite() { return shutdownHalf(IoDirection::kWrite); }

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
  // If the read half fails, the write deadline is left as it was.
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
  // Qualified because the member function of the same name hides the free one.
  if (Error err = platform::SetHopLimit(hold.fd(), HopLimitOptionFor(local_.ip), hops)) {
    return opError("setsockopt", err);
  }
  return Error();
}

Result<int> TcpSocket::GetIntOption(int level, int name) {
  Socket::Hold hold(socket_);
  if (!hold.ok()) return opError("getsockopt", kNetClosed);
  Result<int> value = GetIntSocketOption(hold.fd(), level, name);
  if (!value) return opError("getsockopt", value.error());
  return value;
}

Error TcpSocket::SetIntOption(int level, int name, int value) {
  Socket::Hold hold(socket_);
  if (!hold.ok()) return opError("setsockopt", kNetClosed);
  if (Error err = SetIntSocketOption(hold.fd(), level, name, value)) {
    return opError("setsockopt", err);
  }
  return Error();
}

}  // namespace korvel::platform
