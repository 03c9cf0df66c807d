#pragma once

#include <openssl/x509.h>

namespace korvel::tls {

// Adds the certificates the operating system trusts as roots to `store`: OpenSSL's
// default file and folder (SSL_CERT_FILE and SSL_CERT_DIR are honoured) everywhere,
// and on Windows also the certificates of the system's ROOT store, which is where
// Windows keeps them (OpenSSL's default paths point at nothing there).
void AddPlatformRoots(X509_STORE* store);

}  // namespace korvel::tls
