#pragma once

#include <string>

#include "transport/interfaces.h"

namespace korvel::transport {

// Turns a PacketListener into a PacketDialer: each dial opens a new unbound
// socket and binds it to the destination in user space.
class PacketListenerDialer final : public PacketDialer {
 public:
  explicit PacketListenerDialer(PacketListenerPtr listener) : Listener(std::move(listener)) {}
  Result<ConnPtr> DialPacket(const Context& ctx, std::string_view address) override;

  PacketListenerPtr Listener;
};

// A datagram Conn over an unbound socket it owns: Write sends to remoteAddr,
// Read returns only datagrams whose source reads the same as remoteAddr and
// drops the others. The socket's own ReadFrom and WriteTo stay available.
class boundPacketConn final : public Conn, public DatagramSocket {
 public:
  boundPacketConn(DatagramSocketPtr packet_conn, NetAddress remote_addr);

  IoResult Read(Bytes buf) override;
  IoResult Write(ConstBytes buf) override { return PacketConn->WriteTo(buf, remoteAddr); }
  PacketReadResult ReadFrom(Bytes buf) override { return PacketConn->ReadFrom(buf); }
  IoResult WriteTo(ConstBytes buf, const NetAddress& addr) override {
    return PacketConn->WriteTo(buf, addr);
  }

  Error Close() override { return PacketConn->Close(); }
  NetAddress LocalAddr() const override { return PacketConn->LocalAddr(); }
  NetAddress RemoteAddr() const override { return remoteAddr; }
  Error SetDeadline(TimePoint t) override { return PacketConn->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return PacketConn->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return PacketConn->SetWriteDeadline(t); }

  const DatagramSocketPtr PacketConn;

 private:
  bool fromRemote(const NetAddress& source) const;

  const NetAddress remoteAddr;
  const std::string remote_text_;
};

}  // namespace korvel::transport
