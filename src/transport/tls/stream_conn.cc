/*
 * Runs a TLS client over another stream connection, with OpenSSL working only on memory buffers.
 * Ciphertext enters in_buf_ through fillInput, and what OpenSSL produces collects in out_ until
 * flushLocked sends it. ssl_mu_ guards the SSL object and the buffer positions and is not held
 * while the inner connection is read or written, so a blocked read does not stop a writer.
 * write_mu_ makes one thread at a time the sender and is taken before ssl_mu_ when both are
 * needed. WrapConn finishes setUp and handshake before it hands the connection out.
 */
#include "transport/tls/stream_conn.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include "base/ip_address.h"

namespace korvel::tls {

// Enough for two full records, so one read of the inner connection usually hands
// OpenSSL a whole record and the start of the next.
constexpr size_t kInputBufferSize = 32 * 1024;
// The most plaintext encrypted per SSL_write: four full records, sent with one
// write on the inner connection.
constexpr size_t kWriteChunk = 4 * 16 * 1024;
// How long Close waits for the close_notify alert to go out.
constexpr auto kCloseNotifyTimeout = std::chrono::seconds(5);

// The BIO between OpenSSL and a streamConn, and the process-wide SSL_CTX. All
// callbacks run inside SSL_* calls, with the connection's ssl_mu_ held.
struct BioGlue {
  static int write(BIO* bio, const char* data, int len) {
    auto* conn = static_cast<streamConn*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    // Only queues the ciphertext and so never blocks, which is why the callers handle
    // SSL_ERROR_WANT_READ but not SSL_ERROR_WANT_WRITE.
    conn->out_.insert(conn->out_.end(), data, data + len);
    return len;
  }

  static int read(BIO* bio, char* data, int len) {
    auto* conn = static_cast<streamConn*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    size_t available = conn->in_end_ - conn->in_start_;
    if (available == 0) {
      // With nothing buffered, 0 tells OpenSSL that the stream has ended, while -1 with the retry
      // flag surfaces as SSL_ERROR_WANT_READ and makes the caller run fillInput.
      if (conn->in_eof_) return 0;
      BIO_set_retry_read(bio);
      return -1;
    }
    size_t n = std::min(available, static_cast<size_t>(len));
    std::memcpy(data, conn->in_buf_.data() + conn->in_start_, n);
    conn->in_start_ += n;
    return static_cast<int>(n);
  }

  static long ctrl(BIO* bio, int cmd, long, void*) {
    auto* conn = static_cast<streamConn*>(BIO_get_data(bio));
    switch (cmd) {
      // OpenSSL flushes after a handshake flight and treats 0 as failure; the sending itself
      // happens later in flushLocked.
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_PENDING:
        return static_cast<long>(conn->in_end_ - conn->in_start_);
      case BIO_CTRL_EOF:
        return conn->in_eof_ && conn->in_start_ == conn->in_end_;
      default:
        return 0;
    }
  }

  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  static const BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "korvel stream");
      BIO_meth_set_write(bm, &BioGlue::write);
      BIO_meth_set_read(bm, &BioGlue::read);
      BIO_meth_set_ctrl(bm, &BioGlue::ctrl);
      BIO_meth_set_create(bm, &BioGlue::create);
      return bm;
    }();
    return m;
  }

  static int connIndex() {
    static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
  }

  static streamConn* connOf(SSL* ssl) {
    return static_cast<streamConn*>(SSL_get_ex_data(ssl, connIndex()));
  }

  // Replaces OpenSSL's own chain and name checks by the connection's verifier.
  static int verify(X509_STORE_CTX* store_ctx, void*) {
    SSL* ssl = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    streamConn* conn = connOf(ssl);
    CertVerificationContext ctx;
    if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store_ctx)) {
      for (int i = 0; i < sk_X509_num(chain); ++i) {
        ctx.PeerCertificates.push_back(sk_X509_value(chain, i));
      }
    } else if (X509* leaf = X509_STORE_CTX_get0_cert(store_ctx)) {
      ctx.PeerCertificates.push_back(leaf);
    }
    Error err = conn->verifier_->VerifyCertificate(ctx);
    if (err) {
      // Kept so that sslError can return the verifier's own error instead of OpenSSL's generic
      // one; returning 0 makes the handshake fail.
      conn->verify_err_ = err;
      X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
    return 1;
  }

  // TLS 1.3 tickets arrive after the handshake, so this can run from inside SSL_read. Returning 0
  // leaves the session reference with OpenSSL.
  static int newSession(SSL* ssl, SSL_SESSION* session) {
    streamConn* conn = connOf(ssl);
    if (!conn || !conn->session_cache_) return 0;
    conn->session_cache_->Put(conn->session_key_, SslSessionPtr(session));
    return 1;  // the cache keeps the reference
  }

  static SSL_CTX* context() {
    static SSL_CTX* ctx = [] {
      SSL_CTX* c = SSL_CTX_new(TLS_client_method());
      if (!c) Panic("SSL_CTX_new failed");
      SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
      SSL_CTX_set_read_ahead(c, 1);
      // Without SSL_VERIFY_PEER a client would carry on after verify has returned 0.
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
      SSL_CTX_set_cert_verify_callback(c, &BioGlue::verify, nullptr);
      SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
      SSL_CTX_sess_set_new_cb(c, &BioGlue::newSession);
      return c;
    }();
    return ctx;
  }
};

namespace {

// The name as it may appear in the server name indication: no IP literal (RFC
// 6066), no trailing dot.
std::string sniName(std::string name) {
  // "example.com." becomes "example.com", while "[::1]" ends up as an empty string, for which
  // setUp sends no name.
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::string bare = name;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  if (IpAddress::Parse(bare)) return "";
  return name;
}

Result<std::vector<uint8_t>> alpnWire(const std::vector<std::string>& protocols) {
  std::vector<uint8_t> wire;
  for (const std::string& p : protocols) {
    if (p.empty() || p.size() > 255) return Error::New("tls: invalid NextProtos value");
    // Each name is preceded by its length in one byte, hence the limit of 255: "h2" becomes 2,
    // 'h', '2'.
    wire.push_back(static_cast<uint8_t>(p.size()));
    wire.insert(wire.end(), p.begin(), p.end());
  }
  return wire;
}

}  // namespace

streamConn::streamConn(transport::StreamConnPtr inner)
    : inner_(std::move(inner)), in_buf_(kInputBufferSize) {
  // Both buffers get the same room because flushLocked swaps them; 65536 + 4096 = 69632 bytes hold
  // a full chunk plus record overhead without growing.
  out_.reserve(kWriteChunk + 4096);
  flushing_.reserve(kWriteChunk + 4096);
}

streamConn::~streamConn() = default;

Error streamConn::setUp(const ClientConfig& config, const std::string& default_name) {
  // The default verifier checks the name given to WrapConn, even when an option has changed
  // ServerName.
  verifier_ = config.CertVerifier ? config.CertVerifier
                                  : std::make_shared<StandardCertVerifier>(default_name);
  session_cache_ = config.SessionCache;
  session_key_ = config.ServerName.empty() ? default_name : config.ServerName;

  ssl_.reset(SSL_new(BioGlue::context()));
  if (!ssl_) return Error::New("tls: could not create a session");
  // The SSL object and the BIO keep this raw pointer, so the connection must stay at one address
  // for as long as ssl_ lives.
  SSL_set_ex_data(ssl_.get(), BioGlue::connIndex(), this);
  BIO* bio = BIO_new(BioGlue::method());
  if (!bio) return Error::New("tls: could not create a session");
  BIO_set_data(bio, this);
  // Passing one BIO for both directions uses up a single reference; ssl_ frees it from here on.
  SSL_set_bio(ssl_.get(), bio, bio);
  SSL_set_connect_state(ssl_.get());

  if (std::string sni = sniName(config.ServerName); !sni.empty()) {
    if (SSL_set_tlsext_host_name(ssl_.get(), sni.c_str()) != 1) {
      ERR_clear_error();
      return Errorf("tls: invalid server name {}", sni);
    }
  }
  if (!config.NextProtos.empty()) {
    Result<std::vector<uint8_t>> wire = alpnWire(config.NextProtos);
    if (!wire) return wire.error();
    if (SSL_set_alpn_protos(ssl_.get(), wire->data(), static_cast<unsigned>(wire->size())) != 0) {
      return Error::New("tls: could not set NextProtos");
    }
  }
  if (session_cache_) {
    if (SslSessionPtr session = session_cache_->Get(session_key_)) {
      SSL_set_session(ssl_.get(), session.get());
    }
  }
  return Error();
}

Error streamConn::sslError(int ret, int code) {
  if (verify_err_) return verify_err_;
  unsigned long err = ERR_get_error();
  ERR_clear_error();
  // A stream cut off before close_notify shows up in one of these two forms. It becomes
  // kUnexpectedEOF so that it cannot pass for the orderly end, which Read returns as kEndOfStream.
  if (ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING ||
      (code == SSL_ERROR_SYSCALL && err == 0)) {
    return kUnexpectedEOF;
  }
  if (err == 0) return Errorf("tls: error {}", code);
  const char* reason = ERR_reason_error_string(err);
  return Errorf("tls: {}", reason ? reason : "unknown error");
}

Error streamConn::fillInput() {
  size_t end;
  {
    std::lock_guard lock(ssl_mu_);
    // Unread bytes are never moved: with some left and in_end_ at 32000, only 768 bytes of room
    // remain.
    if (in_start_ == in_end_) in_start_ = in_end_ = 0;
    end = in_end_;
  }
  if (end == in_buf_.size()) return Error();  // OpenSSL has not drained what it has
  // Only this thread appends, and OpenSSL reads only below in_end_, so the free
  // tail can be filled without the lock.
  IoResult r = inner_->Read(Bytes(in_buf_.data() + end, in_buf_.size() - end));
  {
    std::lock_guard lock(ssl_mu_);
    in_end_ += r.n;
    if (Is(r.err, kEndOfStream)) in_eof_ = true;
  }
  // Bytes win over an error that came with them. The end of the stream is no error here either:
  // OpenSSL must first see the buffered data, which may hold the close_notify, before it meets
  // in_eof_.
  if (r.n > 0 || !r.err || Is(r.err, kEndOfStream)) return Error();
  return r.err;
}

// The caller holds write_mu_ but not ssl_mu_. Only the holder of write_mu_ empties out_, so
// records leave in the order OpenSSL made them; the loop picks up whatever a reader queues
// meanwhile.
Error streamConn::flushLocked() {
  for (;;) {
    {
      std::lock_guard lock(ssl_mu_);
      if (out_.empty()) return write_err_;
      if (write_err_) {
        // The record sequence is broken after a failed write; nothing more goes out.
        out_.clear();
        return write_err_;
      }
      std::swap(out_, flushing_);
    }
    IoResult r = WriteAll(*inner_, flushing_);
    flushing_.clear();
    if (r.err) write_err_ = r.err;
  }
}

void streamConn::releaseWriter() {
  for (;;) {
    {
      std::lock_guard lock(ssl_mu_);
      if (out_.empty()) {
        // Unlocks while ssl_mu_ still proves out_ empty. Were ssl_mu_ released first, a reader
        // could queue a record and fail its try_lock in flushFromReader, and the record would stay
        // unsent until some later flush.
        write_mu_.unlock();
        return;
      }
    }
    flushLocked();
  }
}

// Waiting for the lock could deadlock: a Write stalled on a peer that itself waits to be read
// would stop our reading too.
void streamConn::flushFromReader() {
  // A writer that holds the lock sends what we queued before it lets go.
  if (write_mu_.try_lock()) releaseWriter();
}

Error streamConn::handshake(const Context& ctx) {
  for (;;) {
    int ret, code;
    bool pending;
    Error err;
    {
      std::lock_guard lock(ssl_mu_);
      // SSL_get_error looks at the thread's error queue, so a leftover entry could turn a plain
      // WANT_READ into a failure.
      ERR_clear_error();
      ret = SSL_do_handshake(ssl_.get());
      code = SSL_get_error(ssl_.get(), ret);
      if (ret != 1 && code != SSL_ERROR_WANT_READ) err = sslError(ret, code);
      pending = !out_.empty();
    }
    // Sent before err is looked at, so the peer gets the alert for a failed handshake, and before
    // fillInput, because the peer may answer only once it has our flight.
    if (pending) {
      write_mu_.lock();
      Error flush_err = flushLocked();
      releaseWriter();
      if (flush_err && !err) err = flush_err;
    }
    if (err) return err;
    if (ret == 1) return Error();
    if (Error read_err = fillInput()) return read_err;
  }
}

IoResult streamConn::Read(Bytes buf) {
  std::lock_guard read_lock(read_mu_);
  if (buf.empty()) return {};
  const int want = static_cast<int>(std::min(buf.size(), static_cast<size_t>(INT_MAX)));
  for (;;) {
    int ret, code;
    bool pending;
    Error err;
    {
      std::lock_guard lock(ssl_mu_);
      ERR_clear_error();
      ret = SSL_read(ssl_.get(), buf.data(), want);
      code = ret > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), ret);
      if (code != SSL_ERROR_NONE && code != SSL_ERROR_WANT_READ && code != SSL_ERROR_ZERO_RETURN) {
        err = sslError(ret, code);
      }
      pending = !out_.empty();
    }
    // Reading can produce output too, such as the answer to a TLS 1.3 key update; it is passed on
    // before data or an error is returned.
    if (pending) flushFromReader();
    if (ret > 0) return {static_cast<size_t>(ret), Error()};
    if (code == SSL_ERROR_ZERO_RETURN) return {0, kEndOfStream};
    if (err) return {0, err};
    if (Error read_err = fillInput()) return {0, read_err};
  }
}

// Holds write_mu_ throughout, so concurrent Writes do not mix. 150000 bytes go out as 65536, 65536
// and 18928; if sending the second chunk fails, the result is 65536 with the error, though part of
// that chunk may have left.
IoResult streamConn::Write(ConstBytes buf) {
  write_mu_.lock();
  size_t done = 0;
  Error err = write_err_;
  while (!err && done < buf.size()) {
    const size_t chunk = std::min(buf.size() - done, kWriteChunk);
    {
      std::lock_guard lock(ssl_mu_);
      ERR_clear_error();
      int ret = SSL_write(ssl_.get(), buf.data() + done, static_cast<int>(chunk));
      if (ret <= 0) {
        err = sslError(ret, SSL_get_error(ssl_.get(), ret));
        write_err_ = err;
        break;
      }
    }
    err = flushLocked();
    if (!err) done += chunk;
  }
  releaseWriter();
  return {done, err};
}

Error streamConn::sendCloseNotify() {
  {
    std::lock_guard lock(ssl_mu_);
    if (close_notify_sent_) return Error();
    close_notify_sent_ = true;
    ERR_clear_error();
    int ret = SSL_shutdown(ssl_.get());
    // 0 means that our alert is queued while the peer's has not arrived, which is normal; only
    // negative values are failures.
    if (ret < 0) {
      Error err = sslError(ret, SSL_get_error(ssl_.get(), ret));
      write_err_ = err;
      return err;
    }
  }
  Error err = flushLocked();
  // Set after the flush, because flushLocked drops queued output once write_err_ is set. From now
  // on Write fails with this error, or with the one the flush left.
  if (!write_err_) write_err_ = Error::New("tls: protocol is shutdown");
  return err;
}

Error streamConn::CloseWrite() {
  if (!handshake_done_) return Error::New("tls: CloseWrite called before handshake complete");
  write_mu_.lock();
  Error tls_err = sendCloseNotify();
  releaseWriter();
  // The alert has to go first, since nothing can be sent after the inner half-close.
  Error inner_err = inner_->CloseWrite();
  return Error::Join(tls_err, inner_err);
}

Error streamConn::CloseRead() { return inner_->CloseRead(); }

Error streamConn::Close() {
  if (closed_.exchange(true)) return kNetClosed;
  Error alert_err;
  // A Write in progress means Close is meant to break it: no alert then.
  if (handshake_done_ && write_mu_.try_lock()) {
    inner_->SetWriteDeadline(Clock::now() + kCloseNotifyTimeout);
    alert_err = sendCloseNotify();
    releaseWriter();
  }
  if (Error err = inner_->Close()) return err;
  if (alert_err) {
    return Wrapf(alert_err,
                 "tls: failed to send closeNotify alert (but connection was closed anyway)");
  }
  return Error();
}

std::string streamConn::NegotiatedProtocol() const {
  std::lock_guard lock(ssl_mu_);
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_.get(), &proto, &len);
  return std::string(reinterpret_cast<const char*>(proto), proto ? len : 0);
}

std::string streamConn::Version() const {
  std::lock_guard lock(ssl_mu_);
  return SSL_get_version(ssl_.get());
}

std::string streamConn::CipherSuite() const {
  std::lock_guard lock(ssl_mu_);
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_.get());
  return cipher ? SSL_CIPHER_get_name(cipher) : "";
}

bool streamConn::DidResume() const {
  std::lock_guard lock(ssl_mu_);
  return SSL_session_reused(ssl_.get()) == 1;
}

// The pointers stay owned by ssl_; callers must not free them or use them after the connection is
// gone.
std::vector<X509*> streamConn::PeerCertificates() const {
  std::lock_guard lock(ssl_mu_);
  std::vector<X509*> certs;
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_.get())) {
    for (int i = 0; i < sk_X509_num(chain); ++i) certs.push_back(sk_X509_value(chain, i));
  }
  return certs;
}

std::vector<uint8_t> streamConn::OCSPResponse() const {
  std::lock_guard lock(ssl_mu_);
  const unsigned char* data = nullptr;
  long len = SSL_get_tlsext_status_ocsp_resp(ssl_.get(), &data);
  if (!data || len <= 0) return {};
  return std::vector<uint8_t>(data, data + len);
}

Error streamConn::VerifyHostname(const std::string& host) const {
  std::vector<X509*> certs = PeerCertificates();
  if (certs.empty()) return Error::New("tls: handshake did not verify certificate chain");
  std::string name = host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  // Checks the leaf's name alone, not its chain. These calls return 0 for a mismatch and negative
  // values for errors, so just 1 is accepted.
  int ok = IpAddress::Parse(name) ? X509_check_ip_asc(certs[0], name.c_str(), 0)
                                  : X509_check_host(certs[0], name.data(), name.size(),
                                                    X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                                                        X509_CHECK_FLAG_NEVER_CHECK_SUBJECT,
                                                    nullptr);
  if (ok == 1) return Error();
  return Errorf("x509: certificate is not valid for {}", name);
}

Result<std::shared_ptr<streamConn>> WrapConn(const Context& ctx, transport::StreamConnPtr conn,
                                             std::string_view server_name,
                                             const std::vector<ClientOption>& options) {
  ClientConfig config;
  config.ServerName = std::string(server_name);
  const std::string host = normalizeHost(server_name);
  for (const ClientOption& option : options) option(host, config);

  std::shared_ptr<streamConn> tls(new streamConn(conn));
  Error err = tls->setUp(config, std::string(server_name));
  if (!err) {
    // The end of ctx closes the inner connection, which wakes a handshake blocked
    // on a silent server.
    DoneRegistration wake = ctx.OnDone([conn] { conn->Close(); });
    err = tls->handshake(ctx);
    wake.Reset();
    // Checked after Reset: the callback may have closed the connection although the handshake
    // succeeded, and a handshake it broke should report the context's error.
    if (ctx.Done()) err = ctx.Err();
  }
  if (err) {
    conn->Close();
    return err;
  }
  tls->handshake_done_ = true;
  return tls;
}

}  // namespace korvel::tls
