#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport/interfaces.h"

namespace korvel::fuzz {

// The error of a refused connection where no address is involved.
extern const Error kRefused;

// Base dialers and listeners for building chains without touching the network.
// They fail as the direct ones do when nothing answers, the address included,
// so that an address that holds a secret shows up in the error as it would.
class RefusingStreamDialer final : public transport::StreamDialer {
 public:
  Result<transport::StreamConnPtr> DialStream(const Context&, std::string_view address) override;
};
class RefusingPacketDialer final : public transport::PacketDialer {
 public:
  Result<transport::ConnPtr> DialPacket(const Context&, std::string_view address) override;
};
class RefusingPacketListener final : public transport::PacketListener {
 public:
  Result<transport::DatagramSocketPtr> ListenPacket(const Context&) override { return kRefused; }
};

// A connection whose peer is a script: Read hands out the scripted pieces one
// per call (a stream reader sees them as the segments they arrived in, a
// datagram reader as whole datagrams), then the end of the stream. Writes are
// counted and dropped.
class ScriptedConn final : public transport::StreamConn {
 public:
  explicit ScriptedConn(std::vector<std::vector<uint8_t>> pieces);

  IoResult Read(Bytes buf) override;
  IoResult Write(ConstBytes buf) override;
  Error Close() override;
  Error CloseRead() override { return {}; }
  Error CloseWrite() override { return {}; }
  transport::NetAddress LocalAddr() const override;
  transport::NetAddress RemoteAddr() const override;
  Error SetDeadline(TimePoint) override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }

  // Datagram mode: a piece larger than the buffer is cut, as a UDP socket would.
  void SetDatagrams(bool datagrams) { datagrams_ = datagrams; }
  size_t Written() const { return written_; }
  // Every successful write, in order, when recording was asked for.
  void RecordWrites() { record_ = true; }
  std::vector<std::vector<uint8_t>> Writes();
  // Runs on every successful write with the pieces not read yet, so that a
  // script can answer with what the client chose (a DNS query's random ID).
  // It may change bytes in place but not the pieces' sizes.
  using WriteHook =
      std::function<void(ConstBytes written, std::deque<std::vector<uint8_t>>& unread)>;
  void SetWriteHook(WriteHook hook) { write_hook_ = std::move(hook); }

 private:
  std::mutex mu_;
  std::deque<std::vector<uint8_t>> pieces_;
  size_t offset_ = 0;  // into the front piece, stream mode only
  bool datagrams_ = false;
  bool closed_ = false;
  size_t written_ = 0;
  bool record_ = false;
  std::vector<std::vector<uint8_t>> writes_;
  WriteHook write_hook_;
};

// Endpoints that hand out one prepared connection, then refuse.
class OneConnEndpoint final : public transport::StreamEndpoint, public transport::PacketEndpoint {
 public:
  explicit OneConnEndpoint(std::shared_ptr<ScriptedConn> conn) : conn_(std::move(conn)) {}
  Result<transport::StreamConnPtr> ConnectStream(const Context&) override;
  Result<transport::ConnPtr> ConnectPacket(const Context&) override;

 private:
  std::shared_ptr<ScriptedConn> conn_;
};

}  // namespace korvel::fuzz
