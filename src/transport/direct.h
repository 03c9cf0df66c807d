#pragma once

#include <string>
#include <string_view>

#include "transport/interfaces.h"

namespace korvel::transport {

// Opens TCP connections with the operating system's sockets and returns them as
// TCPConn. A host name is resolved by the system resolver and its addresses are
// tried in order. Every connection has TCP_NODELAY set so each write leaves at
// once. Errors are the socket layer's, e.g.
// "dial tcp 127.0.0.1:1: connect: connection refused".
class TCPDialer final : public StreamDialer {
 public:
  TCPDialer() = default;
  Result<StreamConnPtr> DialStream(const Context& ctx, std::string_view address) override;
};

// Opens connected UDP sockets (UDPConn), resolving host names as TCPDialer does.
class UDPDialer final : public PacketDialer {
 public:
  UDPDialer() = default;
  Result<ConnPtr> DialPacket(const Context& ctx, std::string_view address) override;
};

// Opens unbound UDP sockets (UDPConn) bound to Address; empty means all local
// addresses and a port chosen by the system.
class UDPListener final : public PacketListener {
 public:
  UDPListener() = default;
  explicit UDPListener(std::string address) : Address(std::move(address)) {}
  Result<DatagramSocketPtr> ListenPacket(const Context& ctx) override;

  std::string Address;
};

}  // namespace korvel::transport
