#pragma once

#include "transport/interfaces.h"

namespace korvel::socks5 {

// The datagram socket of a UDP association: datagrams travel with the SOCKS5 UDP
// header over `pc`; the control connection `sc` is held, unread, because closing
// it ends the association at the proxy. May be read and written from different
// threads at once; each call borrows its own pool buffer.
class PacketConn final : public transport::DatagramSocket {
 public:
  PacketConn(transport::ConnPtr pc, transport::StreamConnPtr sc)
      : pc_(std::move(pc)), sc_(std::move(sc)) {}

  transport::PacketReadResult ReadFrom(Bytes buf) override;
  IoResult WriteTo(ConstBytes payload, const transport::NetAddress& addr) override;
  // Closes the control connection, then the datagram connection, always both.
  Error Close() override;
  transport::NetAddress LocalAddr() const override { return pc_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return pc_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return pc_->SetWriteDeadline(t); }

 private:
  transport::ConnPtr pc_;
  transport::StreamConnPtr sc_;
};

}  // namespace korvel::socks5
