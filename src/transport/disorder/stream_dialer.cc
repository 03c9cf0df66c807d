/*
 * Dials through the base dialer, insists on a bare TCPConn, and returns a connection that reads
 * from that TCPConn but writes through the counting writer. Each dial makes a writer of its own,
 * so the count starts afresh for every connection. NewStreamDialer checks its arguments before it
 * builds the dialer, so DialStream can use dialer_ without a null check.
 */
#include "transport/disorder/stream_dialer.h"

#include "transport/disorder/disorder_writer.h"
#include "transport/disorder/tcp_options.h"
#include "transport/tcp_conn.h"
#include "transport/wrap_conn.h"

namespace korvel::disorder {

disorderDialer::disorderDialer(transport::StreamDialerPtr dialer, int64_t disorderPacketN)
    : dialer_(std::move(dialer)), disorderPacketN_(disorderPacketN) {}

Result<transport::StreamConnPtr> disorderDialer::DialStream(const Context& ctx,
                                                            std::string_view address) {
  Result<transport::StreamConnPtr> inner = dialer_->DialStream(ctx, address);
  if (!inner) return inner.error();
  // The hop limit is an option of the socket, which is reached through TCPConn. A wrapper fails
  // this cast even when a TCPConn lies inside it.
  auto tcp = std::dynamic_pointer_cast<transport::TCPConn>(*inner);
  if (!tcp) {
    (*inner)->Close();
    return Error::New("disorder strategy: expected base dialer to return TCPConn");
  }
  Result<std::shared_ptr<TCPOptions>> options = NewTCPOptions(tcp);
  if (!options) {
    // The caller gets only the error on this path, so the connection has to be closed here.
    tcp->Close();
    return options.error();
  }
  // tcp fills three roles: the wrapped connection, its read side, and the target beneath the new
  // writer.
  return transport::WrapConn(tcp, tcp, NewWriter(tcp, std::move(*options), disorderPacketN_));
}

Result<transport::StreamDialerPtr> NewStreamDialer(transport::StreamDialerPtr dialer,
                                                   int64_t disorderPacketN) {
  if (!dialer) return Error::New("argument dialer must not be nil");
  if (disorderPacketN < 0) return Errorf("disorder argument must be >= 0, got {}", disorderPacketN);
  return transport::StreamDialerPtr(
      std::make_shared<disorderDialer>(std::move(dialer), disorderPacketN));
}

}  // namespace korvel::disorder
