/*
 * Opens a connection through the inner dialer, then runs the TLS handshake over it with the dialed
 * host as the default server name. The interface-typed dial goes through the typed one, so both
 * follow the same steps and return the same errors.
 */
#include "transport/tls/stream_dialer.h"

#include "base/hostport.h"

namespace korvel::tls {

Result<std::shared_ptr<streamConn>> StreamDialer::DialTLS(const Context& ctx,
                                                          std::string_view address) {
  // Split before dialing, so a malformed address fails without opening a connection.
  Result<HostPort> hp = SplitHostPort(address);
  if (!hp) return Wrapf(hp.error(), "invalid address");
  Result<transport::StreamConnPtr> inner = dialer_->DialStream(ctx, address);
  if (!inner) return inner.error();
  // WrapConn closes the inner connection when the handshake fails.
  return WrapConn(ctx, std::move(*inner), hp->host, options_);
}

Result<transport::StreamConnPtr> StreamDialer::DialStream(const Context& ctx,
                                                          std::string_view address) {
  Result<std::shared_ptr<streamConn>> conn = DialTLS(ctx, address);
  if (!conn) return conn.error();
  return transport::StreamConnPtr(std::move(*conn));
}

Result<std::shared_ptr<StreamDialer>> NewStreamDialer(transport::StreamDialerPtr dialer,
                                                      std::vector<ClientOption> options) {
  // Refused here because DialTLS dereferences the dialer without a check.
  if (!dialer) return Error::New("base dialer must not be nil");
  return std::make_shared<StreamDialer>(std::move(dialer), std::move(options));
}

}  // namespace korvel::tls
