#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "transport/interfaces.h"

namespace korvel::testing {

// A StreamConn (or, made by MakeDatagramPair, a datagram Conn) over one end of a
// Unix socketpair. Tests hold the other end as a second conn and play the peer
// with it. Deadlines are accepted and ignored. Close wakes a blocked Read.
class SocketPairConn final : public transport::StreamConn {
 public:
  explicit SocketPairConn(int fd) : fd_(fd) {}
  ~SocketPairConn() override;
  SocketPairConn(const SocketPairConn&) = delete;
  SocketPairConn& operator=(const SocketPairConn&) = delete;

  IoResult Read(Bytes buf) override;
  IoResult Write(ConstBytes buf) override;
  Error Close() override;
  Error CloseRead() override;
  Error CloseWrite() override;
  transport::NetAddress LocalAddr() const override { return local_; }
  transport::NetAddress RemoteAddr() const override { return remote_; }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }

  void SetAddresses(transport::NetAddress local, transport::NetAddress remote) {
    local_ = std::move(local);
    remote_ = std::move(remote);
  }
  // How many Write calls reached this conn.
  size_t WriteCalls() const { return write_calls_; }
  bool Closed() const { return closed_; }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
  std::atomic<size_t> write_calls_{0};
  transport::NetAddress local_;
  transport::NetAddress remote_;
};

using SocketPairConnPtr = std::shared_ptr<SocketPairConn>;

// A connected byte-stream pair.
std::pair<SocketPairConnPtr, SocketPairConnPtr> MakeStreamPair();
// A connected pair that keeps datagram boundaries.
std::pair<SocketPairConnPtr, SocketPairConnPtr> MakeDatagramPair();

// A StreamEndpoint that hands out one prepared connection per ConnectStream.
class FixedStreamEndpoint final : public transport::StreamEndpoint {
 public:
  explicit FixedStreamEndpoint(transport::StreamConnPtr conn) : conn_(std::move(conn)) {}
  Result<transport::StreamConnPtr> ConnectStream(const Context&) override;

 private:
  transport::StreamConnPtr conn_;
};

// A PacketEndpoint that hands out one prepared connection per ConnectPacket.
class FixedPacketEndpoint final : public transport::PacketEndpoint {
 public:
  explicit FixedPacketEndpoint(transport::ConnPtr conn) : conn_(std::move(conn)) {}
  Result<transport::ConnPtr> ConnectPacket(const Context&) override;

 private:
  transport::ConnPtr conn_;
};

}  // namespace korvel::testing
