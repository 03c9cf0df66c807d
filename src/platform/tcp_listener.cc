/*
 * Opens listening TCP sockets and hands out the connections that arrive on them. Listen resolves
 * the address, binds a descriptor and starts listening. Accept tries the system call first and
 * waits for readiness only when it would block, then tries again. Failures after the address is
 * resolved carry the operation and the local endpoint.
 */
#include "platform/tcp_listener.h"

#include "platform/bound_descriptor.h"
#include "platform/dial_targets.h"
#include "platform/socket_address.h"
#include "platform/socket_errors.h"
#include "platform/socket_system.h"

namespace korvel::platform {

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(std::string_view address, int backlog) {
  auto local = ResolveListenEndpoint(Context::Background(), "tcp", address);
  if (!local) return local.error();
  auto fail = [&](const Error& cause) { return OpError("listen", "tcp", *local, {}, cause); };
  auto fd = OpenBoundDescriptor(SOCK_STREAM, *local);
  if (!fd) return fail(fd.error());
  // The listener takes the descriptor before the listen call, so a failure there needs no cleanup
  // of its own.
  auto listener = std::make_unique<TcpListener>(*fd);
  if (SystemCode code = SysListen(*fd, backlog)) return fail(SocketError("listen", code));
  // Read from the descriptor, because `local` still says port 0 when the caller asked for a free
  // port.
  listener->local_ = LocalEndpointOf(*fd);
  return listener;
}

TcpListener::TcpListener(NativeSocket s) : socket_(s), local_(LocalEndpointOf(s)) {}

Result<std::unique_ptr<TcpSocket>> TcpListener::Accept() {
  Socket::Call call(socket_, IoDirection::kRead);
  for (;;) {
    if (Error why = call.Stopped()) return OpError("accept", "tcp", local_, {}, why);
    AcceptResult r = SysAccept(call.fd());
    if (r.code == 0) return std::make_unique<TcpSocket>(r.s);
    if (AcceptSkips(r.code)) continue;
    if (!WouldBlock(r.code)) {
      return OpError("accept", "tcp", local_, {}, SocketError("accept", r.code));
    }
    if (Error err = call.Wait()) return OpError("accept", "tcp", local_, {}, err);
  }
}

Error TcpListener::Close() {
  if (Error err = socket_.Close()) return OpError("close", "tcp", local_, {}, err);
  return Error();
}

}  // namespace korvel::platform
