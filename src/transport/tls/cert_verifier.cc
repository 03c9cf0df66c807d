/*
 * Holds root certificates and checks a TLS server's chain and name against them. A CertPool fills
 * an OpenSSL store from PEM text, and StandardCertVerifier hands that store, or the shared system
 * one when no pool is set, to a one-off verification context together with the peer's
 * certificates. The verdict comes back as an Error, while OpenSSL's per-thread error queue is
 * cleared after use.
 */
#include "transport/tls/cert_verifier.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <sstream>

#include "base/ip_address.h"
#include "transport/tls/platform_roots.h"

namespace korvel::tls {
namespace {

Error verifyError(int code, const std::string& name) {
  switch (code) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
      return Errorf("x509: certificate is not valid for {}", name);
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return Errorf("x509: certificate is not valid for IP address {}", name);
    default:
      return Errorf("x509: {}", X509_verify_cert_error_string(code));
  }
}

}  // namespace

CertPool::CertPool() : store_(X509_STORE_new()) {
  if (!store_) Panic("out of memory");
}

Error CertPool::AppendPEM(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  int added = 0;
  for (;;) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    // The store takes its own reference, so cert can free ours each round. On failure the
    // certificates added so far stay in the pool.
    if (X509_STORE_add_cert(store_.get(), cert.get()) != 1) {
      ERR_clear_error();
      return Error::New("x509: could not add a certificate to the pool");
    }
    ++added;
  }
  // The newest entry is the one that ended the loop, so it tells the end of the text from a bad
  // block.
  unsigned long err = ERR_peek_last_error();
  ERR_clear_error();
  // Running out of PEM blocks ends the loop with "no start line"; anything else is
  // a malformed block.
  if (err != 0 && ERR_GET_REASON(err) != PEM_R_NO_START_LINE) {
    return Error::New("x509: malformed certificate in PEM data");
  }
  if (added == 0) return Error::New("x509: no certificates in PEM data");
  return Error();
}

Error CertPool::AppendPEMFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open {}: no such file or unreadable", path);
  std::ostringstream text;
  text << in.rdbuf();
  return AppendPEM(text.str());
}

X509_STORE* SystemRoots() {
  // The static is initialised once even when threads race here, and the store is never freed, so
  // callers only borrow it.
  static X509_STORE* roots = [] {
    X509_STORE* store = X509_STORE_new();
    if (!store) Panic("out of memory");
    AddPlatformRoots(store);
    return store;
  }();
  return roots;
}

Error StandardCertVerifier::VerifyCertificate(const CertVerificationContext& ctx) const {
  if (ctx.PeerCertificates.empty()) return Error::New("x509: no certificate to verify");
  // Without a name there would be nothing tying the certificate to the server.
  if (CertificateName.empty()) return Error::New("x509: no certificate name to verify against");

  struct StackFree {
    // Frees the stack alone; the certificates in it belong to the caller.
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
  };
  std::unique_ptr<STACK_OF(X509), StackFree> intermediates(sk_X509_new_null());
  // Starts at 1 because the leaf at 0 is passed on its own. These certificates only help to build
  // the chain and do not count as roots.
  for (size_t i = 1; i < ctx.PeerCertificates.size(); ++i) {
    sk_X509_push(intermediates.get(), ctx.PeerCertificates[i]);
  }
  X509StoreCtxPtr verify(X509_STORE_CTX_new());
  X509_STORE* store = Roots ? Roots->Store() : SystemRoots();
  if (!verify ||
      X509_STORE_CTX_init(verify.get(), store, ctx.PeerCertificates[0], intermediates.get()) != 1) {
    ERR_clear_error();
    return Error::New("x509: could not set up certificate verification");
  }
  X509_STORE_CTX_set_purpose(verify.get(), X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(verify.get());
  std::string name = CertificateName;
  // An IPv6 literal may come in brackets: "[::1]" becomes "::1", which the IP check needs.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  if (IpAddress::Parse(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(
        param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    X509_VERIFY_PARAM_set1_host(param, name.data(), name.size());
  }
  int ok = X509_verify_cert(verify.get());
  // The failure code lives in the context, not in the error queue, so clearing the queue first
  // loses nothing.
  ERR_clear_error();
  if (ok == 1) return Error();
  return verifyError(X509_STORE_CTX_get_error(verify.get()), name);
}

}  // namespace korvel::tls
