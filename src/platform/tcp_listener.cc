#include "platform/tcp_listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/bound_descriptor.h"
#include "platform/dial_targets.h"
#include "platform/socket_address.h"
#include "platform/socket_errors.h"

namespace korvel::platform {

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(std::string_view address, int backlog) {
  auto local = ResolveListenEndpoint(Context::Background(), "tcp", address);
  if (!local) return local.error();
  auto fail = [&](const Error& cause) { return OpError("listen", "tcp", *local, {}, cause); };
  auto fd = OpenBoundDescriptor(SOCK_STREAM, *local);
  if (!fd) return fail(fd.error());
  auto listener = std::make_unique<TcpListener>(*fd);
  if (::listen(*fd, backlog) != 0) return fail(Error::FromErrno("listen", errno));
  listener->local_ = LocalEndpointOf(*fd);
  return listener;
}

TcpListener::TcpListener(int fd) : socket_(fd), local_(LocalEndpointOf(fd)) {}

Result<std::unique_ptr<TcpSocket>> TcpListener::Accept() {
  Socket::Call call(socket_, IoDirection::kRead);
  for (;;) {
    if (Error why = call.Stopped()) return OpError("accept", "tcp", local_, {}, why);
    int fd = ::accept4(call.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return std::make_unique<TcpSocket>(fd);
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return OpError("accept", "tcp", local_, {}, Error::FromErrno("accept", errno));
    }
    if (Error err = call.Wait(POLLIN)) return OpError("accept", "tcp", local_, {}, err);
  }
}

Error TcpListener::Close() {
  if (Error err = socket_.Close()) return OpError("close", "tcp", local_, {}, err);
  return Error();
}

}  // namespace korvel::platform
