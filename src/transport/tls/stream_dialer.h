#pragma once

#include <memory>
#include <vector>

#include "transport/interfaces.h"
#include "transport/tls/client_config.h"
#include "transport/tls/stream_conn.h"

namespace korvel::tls {

// Runs a TLS client session over every connection of an inner dialer. The server
// name and the certificate name default to the dialed host.
class StreamDialer final : public transport::StreamDialer {
 public:
  StreamDialer(transport::StreamDialerPtr dialer, std::vector<ClientOption> options)
      : dialer_(std::move(dialer)), options_(std::move(options)) {}

  // The connection handed out is a tls::streamConn.
  Result<transport::StreamConnPtr> DialStream(const Context& ctx,
                                              std::string_view address) override;
  // The same, typed, for callers that read the session's state (ALPN).
  Result<std::shared_ptr<streamConn>> DialTLS(const Context& ctx, std::string_view address);

 private:
  transport::StreamDialerPtr dialer_;
  std::vector<ClientOption> options_;
};

// Fails with "base dialer must not be nil" without an inner dialer.
Result<std::shared_ptr<StreamDialer>> NewStreamDialer(transport::StreamDialerPtr dialer,
                                                      std::vector<ClientOption> options = {});

}  // namespace korvel::tls
