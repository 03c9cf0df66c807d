/*
 * Builds options that each overwrite one field of a ClientConfig, so a later option for the same
 * field wins. The captured values are copied out, not moved, which lets one option serve many
 * connections.
 */
#include "transport/tls/client_config.h"

#include <algorithm>
#include <utility>

namespace korvel::tls {

ClientOption WithSNI(std::string name) {
  return [name = std::move(name)](std::string_view, ClientConfig& config) {
    config.ServerName = name;
  };
}

ClientOption WithCertVerifier(CertVerifierPtr verifier) {
  return [verifier = std::move(verifier)](std::string_view, ClientConfig& config) {
    config.CertVerifier = verifier;
  };
}

ClientOption WithALPN(std::vector<std::string> protocols) {
  return [protocols = std::move(protocols)](std::string_view, ClientConfig& config) {
    config.NextProtos = protocols;
  };
}

ClientOption WithSessionCache(std::shared_ptr<ClientSessionCache> cache) {
  return [cache = std::move(cache)](std::string_view, ClientConfig& config) {
    config.SessionCache = cache;
  };
}

std::string normalizeHost(std::string_view host) {
  std::string lower(host);
  // tolower is undefined for negative values other than EOF, hence the unsigned char;
  // "Example.COM" gives "example.com".
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

}  // namespace korvel::tls
