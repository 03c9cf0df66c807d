#pragma once

#include <memory>

#include "base/error.h"
#include "base/io.h"
#include "transport/interfaces.h"
#include "transport/net_address.h"

namespace korvel::network::lwip {

// The stack side of one UDP flow: every datagram from one application source
// address and port.
class UDPFlow {
 public:
  virtual ~UDPFlow() = default;
  // The application's source address and port.
  virtual const transport::NetAddress& LocalAddr() const = 0;
  // Sends a datagram to the application, from `source` (an IP address and port).
  // Fails once the flow is closed.
  virtual IoResult WriteFrom(ConstBytes payload, const transport::NetAddress& source) = 0;
  // Ends the flow: the next datagram from the same source starts a new one.
  // Never takes the stack lock.
  virtual Error Close() = 0;
};

using UDPFlowPtr = std::shared_ptr<UDPFlow>;

// What the stack hands each accepted TCP connection to.
class StackTCPHandler {
 public:
  virtual ~StackTCPHandler() = default;
  // Called once per accepted connection, on a task of its own. On error the
  // stack resets the connection.
  virtual Error Handle(transport::StreamConnPtr conn, const transport::NetAddress& target) = 0;
};

// What the stack hands each UDP flow and its datagrams to.
class StackUDPHandler {
 public:
  virtual ~StackUDPHandler() = default;
  // Called once per new flow, on a task of its own; on error the flow is closed.
  virtual Error Connect(const UDPFlowPtr& flow, const transport::NetAddress& target) = 0;
  // Called for every datagram of the flow; errors are dropped.
  virtual Error ReceiveTo(const UDPFlowPtr& flow, ConstBytes payload,
                          const transport::NetAddress& destination) = 0;
};

using StackTCPHandlerPtr = std::shared_ptr<StackTCPHandler>;
using StackUDPHandlerPtr = std::shared_ptr<StackUDPHandler>;

}  // namespace korvel::network::lwip
