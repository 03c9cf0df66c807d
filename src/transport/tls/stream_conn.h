#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport/interfaces.h"
#include "transport/tls/client_config.h"
#include "transport/tls/openssl_ptr.h"

namespace korvel::tls {

// A TLS client session over any StreamConn (a socket, a Shadowsocks stream, a
// WebSocket...). OpenSSL reads and writes records through a BIO of ours that
// only moves bytes between memory buffers; the blocking I/O on the inner
// connection happens outside the lock that guards the SSL object, so one reader
// and one writer can use the connection at the same time. See README.md.
class streamConn final : public transport::StreamConn {
 public:
  ~streamConn() override;
  streamConn(const streamConn&) = delete;
  streamConn& operator=(const streamConn&) = delete;

  IoResult Read(Bytes buf) override;
  IoResult Write(ConstBytes buf) override;
  // Sends close_notify (unless a Write is in progress) and closes the inner connection.
  Error Close() override;
  // The inner connection's CloseRead.
  Error CloseRead() override;
  // Sends close_notify, then half-closes the inner connection; both errors joined.
  Error CloseWrite() override;
  transport::NetAddress LocalAddr() const override { return inner_->LocalAddr(); }
  transport::NetAddress RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }

  // State of the session.
  // The ALPN protocol the server chose, or "" when none was negotiated.
  std::string NegotiatedProtocol() const;
  // "TLSv1.3", "TLSv1.2".
  std::string Version() const;
  // The OpenSSL name of the cipher suite, e.g. "TLS_AES_128_GCM_SHA256".
  std::string CipherSuite() const;
  // Whether the session was resumed from a ClientSessionCache.
  bool DidResume() const;
  // The server's certificates, leaf first (references owned by the session).
  std::vector<X509*> PeerCertificates() const;
  // The stapled OCSP response, empty when the server sent none.
  std::vector<uint8_t> OCSPResponse() const;
  // Checks the leaf certificate for `host` (a DNS name or an IP literal).
  Error VerifyHostname(const std::string& host) const;
  // The handshake is done before the connection is handed out; this reports so.
  Error Handshake(const Context& ctx) { return Error(); }
  bool HandshakeComplete() const { return handshake_done_; }

  const transport::StreamConnPtr& InnerConn() const { return inner_; }

 private:
  friend Result<std::shared_ptr<streamConn>> WrapConn(const Context&, transport::StreamConnPtr,
                                                      std::string_view,
                                                      const std::vector<ClientOption>&);
  friend struct BioGlue;

  explicit streamConn(transport::StreamConnPtr inner);
  Error setUp(const ClientConfig& config, const std::string& default_name);
  Error handshake(const Context& ctx);

  // Reads more ciphertext from the inner connection into in_buf_.
  Error fillInput();
  // Writes out pending ciphertext; the caller holds write_mu_. Records the first
  // failure in write_err_.
  Error flushLocked();
  // Flushes, then releases write_mu_ only once nothing is pending, so output
  // queued by the reader while the writer held the lock is never stranded.
  void releaseWriter();
  // Called by the reader after OpenSSL produced output (an alert, a key update).
  void flushFromReader();
  // "tls: <reason>" from OpenSSL's error queue (or the verifier's error).
  Error sslError(int ret, int code);
  Error sendCloseNotify();

  transport::StreamConnPtr inner_;
  std::string session_key_;
  std::shared_ptr<ClientSessionCache> session_cache_;
  CertVerifierPtr verifier_;
  Error verify_err_;

  std::mutex read_mu_;   // one Read at a time
  std::mutex write_mu_;  // whoever holds it writes to the inner connection
  Error write_err_;      // guarded by write_mu_

  // Guards ssl_ and the two buffers as OpenSSL sees them; never held during I/O.
  mutable std::mutex ssl_mu_;
  SslPtr ssl_;
  std::vector<uint8_t> in_buf_;  // ciphertext read from inner_, [in_start_, in_end_) unread
  size_t in_start_ = 0;
  size_t in_end_ = 0;
  bool in_eof_ = false;
  std::vector<uint8_t> out_;        // ciphertext OpenSSL produced, not yet sent
  std::vector<uint8_t> flushing_;   // what the holder of write_mu_ is sending
  bool close_notify_sent_ = false;  // guarded by ssl_mu_

  bool handshake_done_ = false;
  std::atomic<bool> closed_{false};
};

using StreamConnPtr = std::shared_ptr<streamConn>;

// Runs the TLS client handshake over `conn`, bounded by `ctx`. `server_name` is
// the default ServerName and the default certificate name; the options, called
// in order with the lower-cased name, may change the settings. On failure `conn`
// is closed and the TLS library's (or the verifier's) error is returned.
Result<std::shared_ptr<streamConn>> WrapConn(const Context& ctx, transport::StreamConnPtr conn,
                                             std::string_view server_name,
                                             const std::vector<ClientOption>& options);

}  // namespace korvel::tls
