#include "network/lwip/tcp_handler.h"

#include "base/context.h"
#include "base/task.h"
#include "network/lwip/relay.h"

namespace korvel::network::lwip {

Error tcpHandler::Handle(transport::StreamConnPtr conn, const transport::NetAddress& target) {
  // No time-out of our own: the dial takes as long as the transport allows.
  Result<transport::StreamConnPtr> proxyConn =
      dialer_->DialStream(Context::Background(), target.String());
  if (!proxyConn) return proxyConn.error();
  Go([conn = std::move(conn), proxy = std::move(*proxyConn)]() mutable {
    relay(std::move(conn), std::move(proxy));
  });
  return Error();
}

std::shared_ptr<tcpHandler> newTCPHandler(transport::StreamDialerPtr dialer) {
  return std::make_shared<tcpHandler>(std::move(dialer));
}

}  // namespace korvel::network::lwip
