#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "transport/tls/cert_verifier.h"
#include "transport/tls/session_cache.h"

namespace korvel::tls {

// The settings of one client handshake.
struct ClientConfig {
  // The name sent in the server name indication (not sent for an IP literal).
  std::string ServerName;
  // ALPN protocol names offered, e.g. "h2"; empty offers no ALPN extension.
  std::vector<std::string> NextProtos;
  // Sessions to resume; null means no resumption.
  std::shared_ptr<ClientSessionCache> SessionCache;
  // Null means a StandardCertVerifier for the dialed host and the system's roots.
  CertVerifierPtr CertVerifier;
};

// Changes a ClientConfig being built; `host` is the normalized server name.
using ClientOption = std::function<void(std::string_view host, ClientConfig& config)>;

ClientOption WithSNI(std::string name);
ClientOption WithCertVerifier(CertVerifierPtr verifier);
ClientOption WithALPN(std::vector<std::string> protocols);
ClientOption WithSessionCache(std::shared_ptr<ClientSessionCache> cache);

// The host in lower case: the form the options receive.
std::string normalizeHost(std::string_view host);

}  // namespace korvel::tls
