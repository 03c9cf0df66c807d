#pragma once

#include <memory>

#include "platform/tcp_socket.h"
#include "transport/interfaces.h"

namespace korvel::transport {

// A plain TCP connection of the platform, as TCPDialer returns it. Transports
// that need the socket itself (hop limit, gather writes) look for this type.
class TCPConn final : public StreamConn, public ArrivedReader, public ImmediateWriter {
 public:
  explicit TCPConn(std::unique_ptr<platform::TcpSocket> socket);

  IoResult Read(Bytes buf) override { return socket_->Read(buf); }
  IoResult ReadArrived(Bytes buf) override { return socket_->ReadArrived(buf); }
  IoResult Write(ConstBytes buf) override { return socket_->Write(buf); }
  IoResult WriteImmediate(ConstBytes buf) override { return socket_->WriteImmediate(buf); }
  // One gather write of `first` followed by `second`.
  IoResult WriteTwo(ConstBytes first, ConstBytes second) {
    return socket_->WriteTwo(first, second);
  }

  Error Close() override { return socket_->Close(); }
  Error CloseRead() override { return socket_->CloseRead(); }
  Error CloseWrite() override { return socket_->CloseWrite(); }
  NetAddress LocalAddr() const override { return local_; }
  NetAddress RemoteAddr() const override { return remote_; }
  Error SetDeadline(TimePoint t) override { return socket_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return socket_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return socket_->SetWriteDeadline(t); }

  platform::TcpSocket& Socket() { return *socket_; }

 private:
  std::unique_ptr<platform::TcpSocket> socket_;
  NetAddress local_;
  NetAddress remote_;
};

}  // namespace korvel::transport
