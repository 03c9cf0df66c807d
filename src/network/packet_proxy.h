#pragma once

#include <memory>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "transport/net_address.h"

namespace korvel::network {

// Where a UDP session delivers its answers.
class PacketResponseReceiver {
 public:
  virtual ~PacketResponseReceiver() = default;
  // Delivers one answer datagram; `source` is where it came from (an IP address
  // and port, or a host name and port when the transport reports a name). An
  // error tells the session to stop delivering.
  virtual IoResult WriteFrom(ConstBytes payload, const transport::NetAddress& source) = 0;
  // Called once by the session when it stops delivering, whatever the reason.
  virtual Error Close() = 0;
};

// The sending side of one UDP session.
class PacketRequestSender {
 public:
  virtual ~PacketRequestSender() = default;
  // Sends one datagram to `destination`, a UDP address (IP address and port).
  virtual IoResult WriteTo(ConstBytes payload, const transport::NetAddress& destination) = 0;
  // Ends the session. Later calls fail with kDeviceClosed.
  virtual Error Close() = 0;
};

// Opens UDP sessions: one per local flow, talking to any number of destinations.
class PacketProxy {
 public:
  virtual ~PacketProxy() = default;
  virtual Result<std::shared_ptr<PacketRequestSender>> NewSession(
      std::shared_ptr<PacketResponseReceiver> receiver) = 0;
};

using PacketProxyPtr = std::shared_ptr<PacketProxy>;

}  // namespace korvel::network
