#pragma once

#include "network/lwip/stack_handlers.h"
#include "transport/interfaces.h"

namespace korvel::network::lwip {

// Opens a matching connection to each accepted connection's destination through
// the stream dialer and relays it; a failed dial resets the application's
// connection.
class tcpHandler final : public StackTCPHandler {
 public:
  explicit tcpHandler(transport::StreamDialerPtr dialer) : dialer_(std::move(dialer)) {}
  Error Handle(transport::StreamConnPtr conn, const transport::NetAddress& target) override;

 private:
  transport::StreamDialerPtr dialer_;
};

std::shared_ptr<tcpHandler> newTCPHandler(transport::StreamDialerPtr dialer);

}  // namespace korvel::network::lwip
