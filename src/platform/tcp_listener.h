#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "platform/ip_endpoint.h"
#include "platform/native_socket.h"
#include "platform/socket.h"
#include "platform/tcp_socket.h"

namespace korvel::platform {

// A listening TCP socket. Accept blocks until a connection arrives or the
// listener is closed.
class TcpListener {
 public:
  // Listens on "host:port"; "127.0.0.1:0" picks a free port, an empty host
  // means every local address.
  static Result<std::unique_ptr<TcpListener>> Listen(std::string_view address, int backlog = 4096);

  explicit TcpListener(NativeSocket s);

  Result<std::unique_ptr<TcpSocket>> Accept();
  Error Close();
  const IpEndpoint& LocalEndpoint() const { return local_; }

 private:
  Socket socket_;
  IpEndpoint local_;
};

}  // namespace korvel::platform
