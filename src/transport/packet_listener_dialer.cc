#include "transport/packet_listener_dialer.h"

#include "transport/make_net_addr.h"

namespace korvel::transport {

Result<ConnPtr> PacketListenerDialer::DialPacket(const Context& ctx, std::string_view address) {
  auto remote = MakeNetAddr("udp", address);
  if (!remote) return remote.error();
  auto socket = Listener->ListenPacket(ctx);
  if (!socket) return Error::Wrap("could not create PacketConn", socket.error());
  return ConnPtr(std::make_shared<boundPacketConn>(std::move(*socket), std::move(*remote)));
}

boundPacketConn::boundPacketConn(DatagramSocketPtr packet_conn, NetAddress remote_addr)
    : PacketConn(std::move(packet_conn)),
      remoteAddr(std::move(remote_addr)),
      remote_text_(remoteAddr.String()) {}

// The sources are compared by their text. For two IP addresses the text is
// the same exactly when IP and port are, which saves building it per datagram.
bool boundPacketConn::fromRemote(const NetAddress& source) const {
  if (source.IsIp() && remoteAddr.IsIp()) {
    return source.IpAddr() == remoteAddr.IpAddr() && source.Port() == remoteAddr.Port();
  }
  return source.String() == remote_text_;
}

IoResult boundPacketConn::Read(Bytes buf) {
  for (;;) {
    PacketReadResult r = PacketConn->ReadFrom(buf);
    if (r.err) return {r.n, r.err};
    if (fromRemote(r.addr)) return {r.n, Error()};
  }
}

}  // namespace korvel::transport
