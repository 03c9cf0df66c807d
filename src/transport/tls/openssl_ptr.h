/*
 * Ties OpenSSL objects to unique_ptr through stateless deleters, each calling the matching free
 * function; unique_ptr skips the call for null.
 */
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace korvel::tls {

// Owning handles of OpenSSL objects.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct X509StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
// Unlike the other objects here, a verification context is not reference counted, so this ends it
// outright instead of giving up one reference.
struct X509StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct SslSessionFree {
  void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};

using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, X509StoreCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using SslSessionPtr = std::unique_ptr<SSL_SESSION, SslSessionFree>;

}  // namespace korvel::tls
