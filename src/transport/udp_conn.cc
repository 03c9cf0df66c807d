/*
 * Adapts a platform UDP socket to the transport interfaces, translating addresses both ways and
 * reading the two endpoints once, at construction.
 */
#include "transport/udp_conn.h"

#include <cerrno>

namespace korvel::transport {
namespace {

NetAddress udpAddr(const platform::IpEndpoint& ep) {
  if (ep.ip.empty()) return NetAddress();
  return NetAddress::Ip("udp", ep.ip, ep.port);
}

}  // namespace

// The addresses are read through socket_, so socket_ has to stay declared before them in the
// class.
UDPConn::UDPConn(std::unique_ptr<platform::UdpSocket> socket)
    : socket_(std::move(socket)),
      local_(udpAddr(socket_->LocalEndpoint())),
      remote_(udpAddr(socket_->RemoteEndpoint())) {}

PacketReadResult UDPConn::ReadFrom(Bytes buf) {
  auto r = socket_->ReadFrom(buf);
  return {r.n, udpAddr(r.from), std::move(r.err)};
}

IoResult UDPConn::WriteTo(ConstBytes buf, const NetAddress& addr) {
  // Checked before the socket is used, because no name lookup happens here.
  if (!addr.IsIp()) {
    return {0, Errorf("write udp {}->{}: invalid argument", local_.String(), addr.String())};
  }
  return socket_->WriteTo(buf, {addr.IpAddr(), addr.Port()});
}

}  // namespace korvel::transport
