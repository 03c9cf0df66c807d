#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "transport/tls/openssl_ptr.h"

namespace korvel::tls {

// A set of trusted root certificates.
class CertPool {
 public:
  CertPool();
  // Adds every certificate of a PEM text; fails when it holds none or one is malformed.
  Error AppendPEM(std::string_view pem);
  // The same for a PEM file.
  Error AppendPEMFile(const std::string& path);

  X509_STORE* Store() const { return store_.get(); }

 private:
  X509StorePtr store_;
};

using CertPoolPtr = std::shared_ptr<const CertPool>;

// What a CertVerifier gets to decide on.
struct CertVerificationContext {
  // The server's certificates in the order received, leaf first.
  std::vector<X509*> PeerCertificates;
};

// Decides whether the server's certificate chain is accepted; no error accepts.
class CertVerifier {
 public:
  virtual ~CertVerifier() = default;
  virtual Error VerifyCertificate(const CertVerificationContext& ctx) const = 0;
};

using CertVerifierPtr = std::shared_ptr<const CertVerifier>;

// Verifies the leaf as a server certificate for CertificateName (a DNS name, or an
// IP address when the name is an IP literal), building the chain through the
// other certificates the server sent up to one of Roots (the system's trusted
// roots when Roots is null). Names are never matched against the subject's common
// name, and wildcards only as a whole left-most label.
class StandardCertVerifier final : public CertVerifier {
 public:
  StandardCertVerifier(std::string certificate_name, CertPoolPtr roots = nullptr)
      : CertificateName(std::move(certificate_name)), Roots(std::move(roots)) {}
  Error VerifyCertificate(const CertVerificationContext& ctx) const override;

  std::string CertificateName;
  CertPoolPtr Roots;
};

// The operating system's trusted roots, loaded once (AddPlatformRoots: SSL_CERT_FILE
// and SSL_CERT_DIR are honoured, and on Windows the system's ROOT store is read).
X509_STORE* SystemRoots();

}  // namespace korvel::tls
