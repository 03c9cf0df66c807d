// The TLS transport against openssl s_server, with a CA, an intermediate and
// leaves made by the test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "configurl/default_providers.h"
#include "platform/tcp_listener.h"
#include "tests/tls/tls_peers.h"
#include "transport/direct.h"
#include "transport/func_dialer.h"
#include "transport/tls/stream_dialer.h"

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;
using transport::StreamConnPtr;

// Made once: every test of this binary trusts only the test root as "system" roots.
const TestPki& pki() {
  // Runs on the first call only. A failure panics, since no test here can do without the
  // certificates.
  static TestPki* made = [] {
    Result<TestPki> p = MakeTestPki();
    if (!p) Panic(p.error().Message());
    // "dial" and "rogue" carry the same DNS name and differ in their issuer, so a refusal of
    // "rogue" for dial.test can only come from trust, not from the name.
    for (auto [name, san, self_signed] : {std::tuple{"dial", "DNS:dial.test,IP:127.0.0.1", false},
                                          std::tuple{"other", "DNS:other.test", false},
                                          std::tuple{"rogue", "DNS:dial.test", true}}) {
      if (Error err = p->MakeLeaf(name, san, self_signed)) Panic(err.Message());
    }
    // s_server sends no chain with its second certificate: this one hangs off the root.
    if (Error err = p->MakeLeaf("direct", "DNS:dial.test", false, /*by_root=*/true)) {
      Panic(err.Message());
    }
    // Set before any test dials, so that the default roots are looked up here and not in the
    // machine's own store.
    setenv("SSL_CERT_FILE", p->ca_pem.c_str(), 1);
    setenv("SSL_CERT_DIR", p->dir.c_str(), 1);
    // Static, so that the returned pointer stays valid and the captureless exit handler can name
    // it. The handler is registered after `kept` is built and so runs before `kept` is destroyed.
    static TestPki kept = std::move(*p);
    std::atexit([] { std::filesystem::remove_all(kept.dir); });
    return &kept;
  }();
  return *made;
}

// Dials 127.0.0.1:port whatever address it is given, so tests can dial names,
// and keeps the last inner connection for inspection.
struct LoopbackDialer {
  // The function captures `this`, so the object has to stay where it was built: a copy's dialer
  // would still count and store into the original.
  explicit LoopbackDialer(uint16_t port) {
    dialer = std::make_shared<transport::FuncStreamDialer>(
        [this, port](const Context& ctx, std::string_view) -> Result<StreamConnPtr> {
          ++calls;
          auto conn = transport::TCPDialer().DialStream(ctx, "127.0.0.1:" + std::to_string(port));
          if (conn) last = *conn;
          return conn;
        });
  }
  std::shared_ptr<transport::FuncStreamDialer> dialer;
  StreamConnPtr last;
  int calls = 0;
};

// Tells whether our side has closed `conn`, by writing one byte and looking for kNetClosed. On an
// open connection the byte really goes out, so use it only when the connection is finished with.
bool innerClosed(const StreamConnPtr& conn) {
  uint8_t byte = 0;
  return Is(conn->Write(ConstBytes(&byte, 1)).err, kNetClosed);
}

// Reads until the first error, the normal end of stream included, and hands that error back
// through `end`. The caller decides which ends are acceptable.
std::string readAll(transport::StreamConn& conn, Error* end) {
  std::string out;
  std::vector<uint8_t> buf(16384);
  for (;;) {
    IoResult r = conn.Read(buf);
    // Appended before the error is looked at, so bytes that arrive together with the end are kept.
    out.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) {
      *end = r.err;
      return out;
    }
  }
}

class TlsSServerTest : public ::testing::Test {
 protected:
  // Makes the certificates and sets the environment before the first test of the suite.
  static void SetUpTestSuite() { pki(); }
};

TEST_F(TlsSServerTest, CertificateChecks) {
  auto dial_server = StartSServer(pki(), "dial");
  ASSERT_TRUE(dial_server) << dial_server.error().Message();
  auto other_server = StartSServer(pki(), "other");
  ASSERT_TRUE(other_server) << other_server.error().Message();
  auto rogue_server = StartSServer(pki(), "rogue");
  ASSERT_TRUE(rogue_server) << rogue_server.error().Message();

  auto roots = std::make_shared<tls::CertPool>();
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the call
  // succeeded.
  ASSERT_FALSE(roots->AppendPEM(pki().ca_text));
  struct Case {
    const char* name;
    uint16_t port;
    std::string address;
    std::vector<tls::ClientOption> options;
    std::string want_error;  // empty: the handshake succeeds
  };
  const Case cases[] = {
      {"trusted chain for the dialed name", dial_server->port, "dial.test:443", {}, ""},
      {"names match in any case", dial_server->port, "DIAL.Test:443", {}, ""},
      {"IP literal certificate", dial_server->port, "127.0.0.1:443", {}, ""},
      {"wrong name",
       dial_server->port,
       "wrong.test:443",
       {},
       "x509: certificate is not valid for wrong.test"},
      {"certname overrides the dialed host",
       other_server->port,
       "127.0.0.1:443",
       {tls::WithCertVerifier(std::make_shared<tls::StandardCertVerifier>("other.test"))},
       ""},
      {"certname that does not match",
       dial_server->port,
       "dial.test:443",
       {tls::WithCertVerifier(std::make_shared<tls::StandardCertVerifier>("other.test"))},
       "x509: certificate is not valid for other.test"},
      {"explicit roots",
       dial_server->port,
       "dial.test:443",
       {tls::WithCertVerifier(std::make_shared<tls::StandardCertVerifier>("dial.test", roots))},
       ""},
      {"chain to an unknown root",
       rogue_server->port,
       "dial.test:443",
       {},
       "x509: self-signed certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new dialer for each case, so `last` is this case's connection and not one left by an
    // earlier case.
    LoopbackDialer inner(c.port);
    auto dialer = tls::NewStreamDialer(inner.dialer, c.options);
    ASSERT_TRUE(dialer);
    auto conn = (*dialer)->DialTLS(Context::Background(), c.address);
    if (c.want_error.empty()) {
      ASSERT_TRUE(conn) << conn.error().Message() << "\n" << dial_server->process.Log();
      EXPECT_EQ((*conn)->NegotiatedProtocol(), "");
      EXPECT_EQ((*conn)->PeerCertificates().size(), 2u);  // leaf and intermediate
      EXPECT_FALSE((*conn)->Close());
    } else {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().Message(), c.want_error);
      // A refused certificate must not leak the TCP connection under the failed handshake.
      EXPECT_TRUE(innerClosed(inner.last));
    }
  }
}

TEST_F(TlsSServerTest, SniIsSentButTheDialedHostIsChecked) {
  // The server answers with a certificate for dial.test only when the client
  // names front.test; otherwise with one for other.test.
  auto server = StartSServer(
      pki(), "other",
      {"-servername", "front.test", "-cert2", pki().Cert("direct"), "-key2", pki().Key("direct")});
  ASSERT_TRUE(server) << server.error().Message();
  std::vector<std::string> hosts;
  // A client option is a callable given the host and the config, so a lambda can stand among the
  // options and record which host they are handed.
  auto spy = [&hosts](std::string_view host, tls::ClientConfig&) { hosts.emplace_back(host); };

  LoopbackDialer inner(server->port);
  auto fronted = tls::NewStreamDialer(inner.dialer, {tls::WithSNI("front.test"), spy});
  // Dialed in mixed case with a port: the options must see "dial.test", lower-cased and without
  // ":443". The SNI override must not change that name either.
  auto conn = (*fronted)->DialStream(Context::Background(), "Dial.Test:443");
  ASSERT_TRUE(conn) << conn.error().Message();
  (*conn)->Close();
  EXPECT_EQ(hosts, std::vector<std::string>{"dial.test"});

  // Without WithSNI the server is sent dial.test, which is not front.test, so it answers with the
  // "other" leaf and the check of the dialed name fails.
  auto plain = tls::NewStreamDialer(inner.dialer);
  auto refused = (*plain)->DialStream(Context::Background(), "dial.test:443");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "x509: certificate is not valid for dial.test");
}

TEST_F(TlsSServerTest, AlpnAndResumptionOnlyWhenAsked) {
  auto server = StartSServer(pki(), "dial", {"-rev", "-alpn", "h2,http/1.1"});
  ASSERT_TRUE(server) << server.error().Message();
  LoopbackDialer inner(server->port);
  // Lives outside `exchange`, because each call there builds a new dialer and a session can only
  // carry over through a shared cache.
  auto cache = std::make_shared<tls::ClientSessionCache>();

  // Dials, swaps one line with the server and returns the open connection, or null when the dial
  // failed. It uses EXPECT because ASSERT cannot leave a lambda that returns a value, so callers
  // check the pointer.
  auto exchange = [&](const std::vector<tls::ClientOption>& options) {
    auto dialer = tls::NewStreamDialer(inner.dialer, options);
    auto conn = (*dialer)->DialTLS(Context::Background(), "dial.test:443");
    EXPECT_TRUE(conn) << conn.error().Message();
    if (!conn) return std::shared_ptr<tls::streamConn>();
    // A round trip, so that the session ticket has arrived.
    EXPECT_FALSE(WriteAll(**conn, AsBytes("abc\n")).err);
    uint8_t buf[4];
    EXPECT_FALSE(ReadFull(**conn, buf).err);
    // With -rev the server sends each line back reversed with its newline still last: "abc\n"
    // becomes "cba\n".
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "cba\n");
    return *conn;
  };
  auto plain = exchange({});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->NegotiatedProtocol(), "");
  plain->Close();  // s_server serves one connection at a time
  // A second dial without a cache must be a full handshake, although the server has already met
  // this client.
  auto again = exchange({});
  EXPECT_FALSE(again->DidResume());
  again->Close();

  // The first connection with the cache has nothing to resume and fills it; the next one, with the
  // same cache and protocol, must resume.
  auto h2 = exchange({tls::WithALPN({"h2"}), tls::WithSessionCache(cache)});
  ASSERT_TRUE(h2);
  EXPECT_EQ(h2->NegotiatedProtocol(), "h2");
  EXPECT_FALSE(h2->DidResume());
  h2->Close();
  auto resumed = exchange({tls::WithALPN({"h2"}), tls::WithSessionCache(cache)});
  ASSERT_TRUE(resumed);
  EXPECT_TRUE(resumed->DidResume());
}

TEST_F(TlsSServerTest, ReadsGoOnAfterCloseWrite) {
  // 3 MiB, which is 192 times the 16 KiB buffer of readAll, so the answer needs many reads after
  // the write side is closed.
  std::string body(3 << 20, '\0');
  // Neighbouring bytes differ, so a small shift in the data shows: i = 1 gives 7919 >> 5 = 247,
  // and i = 2 gives 494, cut to 238.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) >> 5);
  // Written into the PKI's directory because the server runs there and -WWW serves files from it.
  std::ofstream(pki().dir + "/big.bin", std::ios::binary) << body;
  auto server = StartSServer(pki(), "dial", {"-WWW"});
  ASSERT_TRUE(server) << server.error().Message();

  LoopbackDialer inner(server->port);
  auto dialer = tls::NewStreamDialer(inner.dialer);
  auto conn = (*dialer)->DialStream(Context::Background(), "dial.test:443");
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_FALSE(WriteAll(**conn, AsBytes("GET /big.bin HTTP/1.0\r\n\r\n")).err);
  // Ends only our sending direction. The next write must fail on our side, while the reads below
  // still deliver the whole file.
  EXPECT_FALSE((*conn)->CloseWrite());
  EXPECT_EQ((*conn)->Write(AsBytes("more")).err.Message(), "tls: protocol is shutdown");

  Error end;
  std::string got = readAll(**conn, &end);
  // Both ends are accepted, as a peer may drop the TCP connection without a TLS closing message
  // first.
  EXPECT_TRUE(Is(end, kEndOfStream) || Is(end, kUnexpectedEOF)) << end.Message();
  // The answer is the headers followed by the file, so it is at least as long as the body, which
  // must be its exact tail.
  ASSERT_GE(got.size(), body.size());
  EXPECT_TRUE(got.starts_with("HTTP/1.0 200 ok")) << got.substr(0, 40);
  EXPECT_TRUE(got.ends_with(body));
  (*conn)->Close();
}

TEST_F(TlsSServerTest, OneReaderAndOneWriterAtOnce) {
  auto server = StartSServer(pki(), "dial", {"-rev"});
  ASSERT_TRUE(server) << server.error().Message();
  LoopbackDialer inner(server->port);
  auto conn =
      (*tls::NewStreamDialer(inner.dialer))->DialStream(Context::Background(), "dial.test:443");
  ASSERT_TRUE(conn) << conn.error().Message();

  constexpr int kLines = 3000;
  auto line = [](int i) {
    std::string s(900 + i % 100, 'a' + i % 26);
    s[0] = '<';
    return s;
  };
  // The thread uses `conn` and `line` by reference. No ASSERT may stand between here and the join:
  // returning with the thread still joinable would end the program.
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) {
      if (WriteAll(**conn, AsBytes(line(i) + "\n")).err) return;
    }
  });
  std::string expected;
  for (int i = 0; i < kLines; ++i) {
    std::string l = line(i);
    expected.append(l.rbegin(), l.rend());
    expected += "\n";
  }
  // Sized to the exact total, 3000 lines averaging 950.5 bytes with the newline, or 2,851,500
  // bytes. ReadFull returns when all of it is there or the connection fails.
  std::string got(expected.size(), '\0');
  IoResult r = ReadFull(**conn, Bytes(reinterpret_cast<uint8_t*>(got.data()), got.size()));
  writer.join();
  EXPECT_FALSE(r.err) << r.err.Message();
  // Compared inside EXPECT_TRUE, so that a mismatch does not print megabytes of text.
  EXPECT_TRUE(got == expected);
  (*conn)->Close();
}

TEST_F(TlsSServerTest, CancellationEndsAHandshakeWithASilentServer) {
  // Nothing accepts on this listener. The kernel still completes TCP connections from its backlog,
  // so the dial gets through and the handshake then waits for an answer that does not come.
  auto listener = platform::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  LoopbackDialer inner((*listener)->LocalEndpoint().port);
  auto dialer = tls::NewStreamDialer(inner.dialer);

  auto [ctx, cancel] = WithCancel(Context::Background());
  // Takes its own copy of `cancel` through an init capture, and sleeps first so that the handshake
  // is normally under way when the cancellation arrives.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto started = Clock::now();
  auto conn = (*dialer)->DialStream(ctx, "dial.test:443");
  // Joined before the first ASSERT that could leave the test.
  canceller.join();
  ASSERT_FALSE(conn);
  EXPECT_TRUE(Is(conn.error(), kContextCanceled)) << conn.error().Message();
  // Far above the 200 ms of the canceller, so a slow machine passes but a handshake that ignores
  // the context does not.
  EXPECT_LT(Clock::now() - started, 10s);
  EXPECT_TRUE(innerClosed(inner.last));

  // A context that runs out by itself must be reported as a passed deadline, not as a
  // cancellation.
  auto [timed, cancel_timed] = WithTimeout(Context::Background(), 100ms);
  conn = (*dialer)->DialStream(timed, "dial.test:443");
  ASSERT_FALSE(conn);
  EXPECT_TRUE(Is(conn.error(), kDeadlineExceeded)) << conn.error().Message();
}

TEST_F(TlsSServerTest, ConfigElements) {
  auto dial_server = StartSServer(pki(), "dial");
  ASSERT_TRUE(dial_server) << dial_server.error().Message();
  auto sni_server = StartSServer(
      pki(), "other",
      {"-servername", "front.test", "-cert2", pki().Cert("direct"), "-key2", pki().Key("direct")});
  ASSERT_TRUE(sni_server) << sni_server.error().Message();
  struct Case {
    std::string config;
    uint16_t port;
    std::string want_error;
  };
  // All cases dial 127.0.0.1. Plain "tls" passes on the first server because the "dial" leaf also
  // lists that IP. With sni=front.test the second server switches to the "direct" leaf, which
  // matches certname=dial.test; without it the "other" leaf is refused.
  const Case cases[] = {
      {"tls", dial_server->port, ""},
      {"tls:certname=dial.test", dial_server->port, ""},
      {"tls:certname=other.test", dial_server->port,
       "x509: certificate is not valid for other.test"},
      {"tls:sni=front.test&certname=dial.test", sni_server->port, ""},
      // No name is sent for an IP literal, so the server picks its default.
      {"tls:certname=dial.test", sni_server->port, "x509: certificate is not valid for dial.test"},
  };
  auto providers = configurl::NewDefaultProviders();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config + " on " + std::to_string(c.port));
    auto dialer = providers->NewStreamDialer(Context::Background(), c.config);
    // Each config is valid, so building the dialer succeeds and the wanted error can only come
    // from dialing.
    ASSERT_TRUE(dialer) << dialer.error().Message();
    auto conn = (*dialer)->DialStream(Context::Background(), "127.0.0.1:" + std::to_string(c.port));
    if (c.want_error.empty()) {
      ASSERT_TRUE(conn) << conn.error().Message();
      (*conn)->Close();
    } else {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().Message(), c.want_error);
    }
  }
}

// Outside the fixture, since no handshake takes place and no certificates are needed.
TEST(TlsDialer, ArgumentsAreCheckedBeforeDialing) {
  EXPECT_EQ(tls::NewStreamDialer(nullptr).error().Message(), "base dialer must not be nil");
  LoopbackDialer inner(1);
  auto dialer = tls::NewStreamDialer(inner.dialer);
  // The address has no port, so it must be refused before the inner dialer runs: `calls` stays 0
  // and port 1 is not tried.
  auto conn = (*dialer)->DialStream(Context::Background(), "dial.test");
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Message().starts_with("invalid address: ")) << conn.error().Message();
  EXPECT_EQ(inner.calls, 0);
}

}  // namespace
}  // namespace korvel::testing
