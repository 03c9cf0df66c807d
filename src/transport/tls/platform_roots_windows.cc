// clang-format off
// <windows.h> first, which <wincrypt.h> needs. OpenSSL's headers, included after,
// undefine the few wincrypt.h macros that clash with their names.
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <openssl/err.h>
#include <openssl/x509.h>

#include "transport/tls/platform_roots.h"

namespace korvel::tls {

void AddPlatformRoots(X509_STORE* store) {
  X509_STORE_set_default_paths(store);
  ERR_clear_error();

  HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
  if (system == nullptr) return;
  const CERT_CONTEXT* cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(system, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 == nullptr) continue;  // a certificate OpenSSL cannot read trusts nothing
    // Fails only for a duplicate, which is already in.
    X509_STORE_add_cert(store, x509);
    X509_free(x509);
  }
  ERR_clear_error();
  CertCloseStore(system, 0);
}

}  // namespace korvel::tls
