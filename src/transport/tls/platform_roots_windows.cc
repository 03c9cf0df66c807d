// <windows.h> before OpenSSL's headers, whose names wincrypt.h would otherwise redefine.
#include <windows.h>
#include <wincrypt.h>
// wincrypt.h defines these as macros that clash with OpenSSL's own names.
#undef X509_NAME
#undef X509_EXTENSIONS
#undef PKCS7_ISSUER_AND_SERIAL
#undef PKCS7_SIGNER_INFO
#undef OCSP_REQUEST
#undef OCSP_RESPONSE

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
