/*
 * Bridges the platform sockets to the transport interfaces: each method opens a socket, passes a
 * failure on unchanged, and otherwise moves the socket into a shared connection object, which owns
 * it from then on. A dialed UDP socket and a listening one both end up as UDPConn, seen through
 * different interfaces.
 */
#include "transport/direct.h"

#include "platform/tcp_socket.h"
#include "platform/udp_socket.h"
#include "transport/tcp_conn.h"
#include "transport/udp_conn.h"

namespace korvel::transport {

Result<StreamConnPtr> TCPDialer::DialStream(const Context& ctx, std::string_view address) {
  auto socket = platform::TcpSocket::Dial(ctx, address);
  if (!socket) return socket.error();
  return StreamConnPtr(std::make_shared<TCPConn>(std::move(*socket)));
}

Result<ConnPtr> UDPDialer::DialPacket(const Context& ctx, std::string_view address) {
  auto socket = platform::UdpSocket::Dial(ctx, address);
  if (!socket) return socket.error();
  return ConnPtr(std::make_shared<UDPConn>(std::move(*socket)));
}

Result<DatagramSocketPtr> UDPListener::ListenPacket(const Context& ctx) {
  // Address is read at each call, so changing it affects only sockets opened later.
  auto socket = platform::UdpSocket::Listen(ctx, Address);
  if (!socket) return socket.error();
  return DatagramSocketPtr(std::make_shared<UDPConn>(std::move(*socket)));
}

}  // namespace korvel::transport
