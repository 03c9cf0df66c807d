/*
 * Takes over the platform socket and copies both endpoint addresses once, so LocalAddr and
 * RemoteAddr never query it later.
 */
#include "transport/tcp_conn.h"

namespace korvel::transport {

TCPConn::TCPConn(std::unique_ptr<platform::TcpSocket> socket)
    : socket_(std::move(socket)),
      local_(NetAddress::Ip("tcp", socket_->LocalEndpoint().ip, socket_->LocalEndpoint().port)),
      remote_(NetAddress::Ip("tcp", socket_->RemoteEndpoint().ip, socket_->RemoteEndpoint().port)) {
}

}  // namespace korvel::transport
