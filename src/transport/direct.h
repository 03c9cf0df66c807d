#pragma once

#include <string>
#include <string_view>

#include "transport/interfaces.h"

namespace korvel::transport {

// Opens TCP connections with the operating system's sockets. Every connection
// has TCP_NODELAY set so each write leaves at once.
class TCPDialer final : public StreamDialer {
 public:
  TCPDialer() = default;
  Result<StreamConnPtr> DialStream(const Context& ctx, std::string_view address) override;
};

// Opens connected UDP sockets.
class UDPDialer final : public PacketDialer {
 public:
  UDPDialer() = default;
  Result<ConnPtr> DialPacket(const Context& ctx, std::string_view address) override;
};

// Opens unbound UDP sockets bound to Address; empty means all local addresses
// and a port chosen by the system.
class UDPListener final : public PacketListener {
 public:
  UDPListener() = default;
  explicit UDPListener(std::string address) : Address(std::move(address)) {}
  Result<DatagramSocketPtr> ListenPacket(const Context& ctx) override;

  std::string Address;
};

}  // namespace korvel::transport
