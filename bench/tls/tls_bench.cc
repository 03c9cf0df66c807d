// Bulk TLS over loopback: our tls transport (OpenSSL through our memory BIO over
// a TCPConn) against OpenSSL driving the same kind of socket itself (its socket
// BIO), same server, same cipher suite, interleaved in every iteration so a
// loaded machine slows both alike. Also the heap allocations of our steady path.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "../shadowsocks/allocation_counter.h"
#include "side_by_side.h"
#include "transport/direct.h"
#include "transport/tls/stream_conn.h"

namespace korvel::tls {
namespace {

constexpr size_t kTransfer = 16 << 20;  // bytes per direction per iteration and side
constexpr size_t kBuffer = 32 * 1024;   // what one relay Read or Write moves
constexpr double kMiB = 1024.0 * 1024.0;
constexpr const char* kSuite = "TLS_AES_128_GCM_SHA256";

// Accepts everything: the benchmark measures the data path, not the check.
class AcceptAll final : public CertVerifier {
 public:
  Error VerifyCertificate(const CertVerificationContext&) const override { return Error(); }
};

// A TLS server on loopback with a self-signed P-256 certificate. Each connection
// starts with 'D' or 'U' and an 8-byte size: the server sends (D) or swallows
// (U, then one byte of acknowledgement) that many bytes.
class BenchServer {
 public:
  BenchServer() {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_ciphersuites(ctx_, kSuite);
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("bench.test"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(cert);
    EVP_PKEY_free(key);

    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~BenchServer() {
    shutdown(listen_fd_, SHUT_RDWR);
    close(listen_fd_);
    acceptor_.join();
    SSL_CTX_free(ctx_);
  }
  uint16_t Port() const { return port_; }

 private:
  void acceptLoop() {
    std::vector<std::thread> conns;
    for (;;) {
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) break;
      conns.emplace_back([this, fd] { serve(fd); });
    }
    for (auto& t : conns) t.join();
  }
  void serve(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    std::vector<uint8_t> buf(kBuffer, 'b');
    if (SSL_accept(ssl) == 1) {
      for (;;) {
        uint8_t header[9];
        size_t got = 0;
        while (got < sizeof header) {
          int n = SSL_read(ssl, header + got, static_cast<int>(sizeof header - got));
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
        if (got < sizeof header) break;
        uint64_t size;
        std::memcpy(&size, header + 1, 8);
        for (uint64_t done = 0; done < size;) {
          int want = static_cast<int>(std::min<uint64_t>(buf.size(), size - done));
          int n =
              header[0] == 'D' ? SSL_write(ssl, buf.data(), want) : SSL_read(ssl, buf.data(), want);
          if (n <= 0) break;
          done += static_cast<uint64_t>(n);
        }
        if (header[0] == 'U') SSL_write(ssl, "k", 1);
      }
    }
    SSL_free(ssl);
    close(fd);
  }

  SSL_CTX* ctx_;
  int listen_fd_;
  uint16_t port_;
  std::thread acceptor_;
};

// One request of `size` bytes in `mode` over any reader/writer pair.
template <class Conn>
bool transfer(Conn& conn, char mode, size_t size, std::vector<uint8_t>& buf) {
  uint8_t header[9];
  header[0] = static_cast<uint8_t>(mode);
  uint64_t wire = size;
  std::memcpy(header + 1, &wire, 8);
  if (!conn.WriteAll(header, sizeof header)) return false;
  if (mode == 'D') {
    for (size_t done = 0; done < size;) {
      size_t n = conn.Read(buf.data(), buf.size());
      if (n == 0) return false;
      done += n;
    }
    return true;
  }
  for (size_t done = 0; done < size; done += buf.size()) {
    if (!conn.WriteAll(buf.data(), std::min(buf.size(), size - done))) return false;
  }
  return conn.Read(buf.data(), 1) == 1;
}

// Ours: tls::streamConn over a TCPConn.
struct Ours {
  std::shared_ptr<streamConn> conn;
  explicit Ours(uint16_t port) {
    auto tcp = transport::TCPDialer().DialStream(Context::Background(),
                                                 "127.0.0.1:" + std::to_string(port));
    conn = *WrapConn(Context::Background(), *tcp, "bench.test",
                     {WithCertVerifier(std::make_shared<AcceptAll>())});
  }
  bool WriteAll(const uint8_t* p, size_t n) {
    return !korvel::WriteAll(*conn, ConstBytes(p, n)).err;
  }
  size_t Read(uint8_t* p, size_t n) { return conn->Read(Bytes(p, n)).n; }
};

// OpenSSL's own: SSL_set_fd on a blocking socket with TCP_NODELAY.
struct Reference {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = nullptr;
  int fd = -1;
  explicit Reference(uint16_t port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "bench.test");
    SSL_connect(ssl);
  }
  ~Reference() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
  }
  bool WriteAll(const uint8_t* p, size_t n) {
    while (n > 0) {
      int w = SSL_write(ssl, p, static_cast<int>(n));
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  size_t Read(uint8_t* p, size_t n) {
    int r = SSL_read(ssl, p, static_cast<int>(n));
    return r > 0 ? static_cast<size_t>(r) : 0;
  }
};

// range(0): 0 = download (Read path), 1 = upload (Write path).
void BM_TlsVsOpenSSLSocketBio(benchmark::State& state) {
  const char mode = state.range(0) == 0 ? 'D' : 'U';
  BenchServer server;
  Ours ours(server.Port());
  Reference reference(server.Port());
  std::vector<uint8_t> buf(kBuffer, 'c');
  // Warm up both (buffers, session tickets).
  transfer(ours, mode, kBuffer, buf);
  transfer(reference, mode, kBuffer, buf);

  bench::SideBySide timer;
  size_t allocs = 0, ref_allocs = 0;
  for (auto _ : state) {
    bench::AllocationCount before = bench::Allocations();
    bool ok = timer.Time(0, [&] { return transfer(ours, mode, kTransfer, buf); });
    bench::AllocationCount after = bench::Allocations();
    ok = timer.Time(1, [&] { return transfer(reference, mode, kTransfer, buf); }) && ok;
    ref_allocs += bench::Allocations().calls - after.calls;
    allocs += after.calls - before.calls;
    if (!ok) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  const double mib = static_cast<double>(state.iterations()) * kTransfer / kMiB;
  state.counters["ours_MiB_per_s"] = mib / timer.Wall(0);
  state.counters["openssl_MiB_per_s"] = mib / timer.Wall(1);
  state.counters["ours_vs_openssl"] = timer.WallRatio();
  state.counters["cpu_ours_vs_openssl"] = timer.CpuRatio();
  // Both include the in-process server's: compare the two.
  state.counters["allocs_per_MiB"] = static_cast<double>(allocs) / mib;
  state.counters["openssl_allocs_per_MiB"] = static_cast<double>(ref_allocs) / mib;
  state.SetLabel(std::string(mode == 'D' ? "download " : "upload ") + kSuite);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer * 2));
}

BENCHMARK(BM_TlsVsOpenSSLSocketBio)->Arg(0)->Arg(1)->Iterations(12)->UseRealTime();

}  // namespace
}  // namespace korvel::tls
