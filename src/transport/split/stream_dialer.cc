/*
 * Dials through an inner dialer and swaps the write side of each new connection for a writer that
 * cuts the outgoing bytes, while the inner connection keeps serving the rest. NewStreamDialer
 * refuses null arguments up front, so DialStream can call both without checking.
 */
#include "transport/split/stream_dialer.h"

#include "transport/wrap_conn.h"

namespace korvel::split {

splitDialer::splitDialer(transport::StreamDialerPtr dialer, SplitSourceFactory nextSplit)
    : dialer_(std::move(dialer)), nextSplit_(std::move(nextSplit)) {}

Result<transport::StreamConnPtr> splitDialer::DialStream(const Context& ctx,
                                                         std::string_view address) {
  Result<transport::StreamConnPtr> inner = dialer_->DialStream(ctx, address);
  if (!inner) return inner.error();
  transport::StreamConnPtr conn = std::move(*inner);
  // The factory runs only after the inner dial succeeded, and concurrent dials may call it at the
  // same time.
  std::shared_ptr<Writer> writer = NewWriter(conn, nextSplit_());
  return transport::WrapConn(conn, conn, std::move(writer));
}

Result<transport::StreamDialerPtr> NewStreamDialer(transport::StreamDialerPtr dialer,
                                                   SplitSourceFactory nextSplit) {
  if (!dialer) return Error::New("argument dialer must not be nil");
  if (!nextSplit) return Error::New("argument nextSplit must not be nil");
  return transport::StreamDialerPtr(
      std::make_shared<splitDialer>(std::move(dialer), std::move(nextSplit)));
}

}  // namespace korvel::split
