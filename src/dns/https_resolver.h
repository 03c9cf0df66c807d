#pragma once

#include <memory>
#include <string_view>

#include "dns/https_client.h"
#include "dns/resolver.h"
#include "transport/interfaces.h"

namespace korvel::dns {

// DNS over HTTPS (RFC 8484): each query is POSTed to `url` (https://host[:port]/path)
// with ID 0. Every connection goes to `server_address` (port 443 when it has
// none) through `dialer`, whatever the URL's host; the certificate is checked
// for the URL's host. Connections are kept and reused (see HTTPSClient).
ResolverPtr NewHTTPSResolver(transport::StreamDialerPtr dialer, std::string_view server_address,
                             std::string_view url);

// The same, with the client it uses exposed for inspection.
class httpsResolver;
std::shared_ptr<httpsResolver> newHTTPSResolver(transport::StreamDialerPtr dialer,
                                                std::string_view server_address,
                                                std::string_view url);

class httpsResolver final : public Resolver {
 public:
  httpsResolver(transport::StreamDialerPtr dialer, std::string address, std::string url);
  Result<Message> Query(const Context& ctx, const Question& q) override;
  const HTTPSClient& Client() const { return *client_; }

 private:
  std::string url_;
  std::unique_ptr<HTTPSClient> client_;
};

}  // namespace korvel::dns
