#pragma once

#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "transport/net_address.h"

namespace korvel::transport {

// A connected channel. A datagram connection moves one whole datagram per Read
// or Write. Deadlines are absolute; kNoDeadline clears one. A call blocked when
// its deadline passes fails with kTimeout.
class Conn : public Reader, public Writer {
 public:
  virtual Error Close() = 0;
  virtual NetAddress LocalAddr() const = 0;
  virtual NetAddress RemoteAddr() const = 0;
  virtual Error SetDeadline(TimePoint t) = 0;
  virtual Error SetReadDeadline(TimePoint t) = 0;
  virtual Error SetWriteDeadline(TimePoint t) = 0;
};

// A reliable, ordered byte stream with half-close.
class StreamConn : public Conn {
 public:
  // Stops reading while writing goes on.
  virtual Error CloseRead() = 0;
  // Tells the peer that no more data follows (for TCP, a FIN) while reading goes on.
  virtual Error CloseWrite() = 0;
};

struct PacketReadResult {
  size_t n = 0;
  NetAddress addr;
  Error err;
};

// An unbound datagram socket that talks to any number of destinations.
class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;
  virtual PacketReadResult ReadFrom(Bytes buf) = 0;
  virtual IoResult WriteTo(ConstBytes buf, const NetAddress& addr) = 0;
  virtual Error Close() = 0;
  virtual NetAddress LocalAddr() const = 0;
  virtual Error SetDeadline(TimePoint t) = 0;
  virtual Error SetReadDeadline(TimePoint t) = 0;
  virtual Error SetWriteDeadline(TimePoint t) = 0;
};

using StreamConnPtr = std::shared_ptr<StreamConn>;
using ConnPtr = std::shared_ptr<Conn>;
using DatagramSocketPtr = std::shared_ptr<DatagramSocket>;

class StreamDialer {
 public:
  virtual ~StreamDialer() = default;
  virtual Result<StreamConnPtr> DialStream(const Context& ctx, std::string_view address) = 0;
};

class PacketDialer {
 public:
  virtual ~PacketDialer() = default;
  virtual Result<ConnPtr> DialPacket(const Context& ctx, std::string_view address) = 0;
};

class PacketListener {
 public:
  virtual ~PacketListener() = default;
  virtual Result<DatagramSocketPtr> ListenPacket(const Context& ctx) = 0;
};

class StreamEndpoint {
 public:
  virtual ~StreamEndpoint() = default;
  virtual Result<StreamConnPtr> ConnectStream(const Context& ctx) = 0;
};

class PacketEndpoint {
 public:
  virtual ~PacketEndpoint() = default;
  virtual Result<ConnPtr> ConnectPacket(const Context& ctx) = 0;
};

using StreamDialerPtr = std::shared_ptr<StreamDialer>;
using PacketDialerPtr = std::shared_ptr<PacketDialer>;
using PacketListenerPtr = std::shared_ptr<PacketListener>;
using StreamEndpointPtr = std::shared_ptr<StreamEndpoint>;
using PacketEndpointPtr = std::shared_ptr<PacketEndpoint>;

}  // namespace korvel::transport
