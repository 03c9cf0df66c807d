#pragma once

#include <memory>

#include "platform/socket_errors.h"
#include "platform/udp_socket.h"
#include "transport/interfaces.h"

namespace korvel::transport {

// A read of a direct UDP socket whose buffer is smaller than the datagram
// returns the bytes that fit and an error for which Is(kDatagramTruncated) holds.
inline const Error& kDatagramTruncated = platform::kDatagramTruncated;

// A UDP socket of the platform. Connected (from UDPDialer) it serves as a
// datagram Conn; unbound (from UDPListener) as a DatagramSocket.
class UDPConn final : public Conn, public DatagramSocket {
 public:
  explicit UDPConn(std::unique_ptr<platform::UdpSocket> socket);

  IoResult Read(Bytes buf) override { return socket_->Read(buf); }
  IoResult Write(ConstBytes buf) override { return socket_->Write(buf); }
  PacketReadResult ReadFrom(Bytes buf) override;
  // `addr` must be an IP address; a host name fails with "invalid argument".
  IoResult WriteTo(ConstBytes buf, const NetAddress& addr) override;

  Error Close() override { return socket_->Close(); }
  NetAddress LocalAddr() const override { return local_; }
  // Empty for an unbound socket.
  NetAddress RemoteAddr() const override { return remote_; }
  Error SetDeadline(TimePoint t) override { return socket_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return socket_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return socket_->SetWriteDeadline(t); }

 private:
  std::unique_ptr<platform::UdpSocket> socket_;
  NetAddress local_;
  NetAddress remote_;
};

}  // namespace korvel::transport
