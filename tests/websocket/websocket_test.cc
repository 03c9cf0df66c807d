// The WebSocket transport against a real server (Python websockets), and the
// ws element carrying Shadowsocks to a real ss-server, plain and over TLS.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/base64.h"
#include "configurl/default_providers.h"
#include "platform/tcp_listener.h"
#include "tests/support/peer_local_servers.h"
#include "tests/tls/tls_peers.h"
#include "tests/websocket/ws_peer.h"
#include "transport/direct.h"
#include "transport/endpoints.h"
#include "transport/make_net_addr.h"
#include "transport/websocket/conn.h"
#include "transport/websocket/endpoint.h"

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;
using transport::StreamConnPtr;

// The tests share one peer process through the static peer_, and each opens its own connection
// with a path that selects how the peer behaves. No connection state passes from one test to the
// next.
class WebSocketTest : public ::testing::Test {
 protected:
  // Runs once before the first test, when no fixture object exists, so the peer is kept behind a
  // static pointer. A failed start returns at the ASSERT and leaves peer_ null.
  static void SetUpTestSuite() {
    auto peer = StartWebSocketPeer();
    ASSERT_TRUE(peer) << peer.error().Message();
    peer_ = new RunningPeer(std::move(*peer));
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  // A template because the stream and packet factories give different connection types. It returns
  // a value, so it uses EXPECT; gtest's ASSERT needs a void function. The 20 second read deadline
  // turns a silent peer into a failed Read instead of a hung test.
  template <class Endpoint>
  static auto open(const std::string& path, Endpoint make) {
    auto endpoint = make("ws://" + peer_->Address() + path,
                         std::make_shared<transport::StreamDialerEndpoint>(
                             std::make_shared<transport::TCPDialer>(), peer_->Address()),
                         std::vector<websocket::Option>{});
    EXPECT_TRUE(endpoint) << endpoint.error().Message();
    auto conn = (*endpoint)(Context::Background());
    EXPECT_TRUE(conn) << conn.error().Message();
    if (conn) {
      EXPECT_FALSE((*conn)->SetReadDeadline(Clock::now() + 20s));
    }
    return conn;
  }
  // Gives null when the connection failed, so callers assert on the pointer before they use it.
  static StreamConnPtr openStream(const std::string& path) {
    auto conn = open(path, &websocket::NewStreamEndpoint);
    return conn ? *conn : nullptr;
  }
  static transport::ConnPtr openPacket(const std::string& path) {
    auto conn = open(path, &websocket::NewPacketEndpoint);
    return conn ? *conn : nullptr;
  }

  static RunningPeer* peer_;
};

RunningPeer* WebSocketTest::peer_ = nullptr;

// Takes the count separately because a Read may fill only the front of the buffer; n must not
// exceed buf.size().
std::string text(Bytes buf, size_t n) {
  return std::string(reinterpret_cast<const char*>(buf.data()), n);
}

using Got = std::pair<std::string, std::string>;

// Reads once into a buffer of `size` bytes: (data, error text).
std::pair<std::string, std::string> readOnce(Reader& r, size_t size) {
  // Makes a single Read with no loop, so the result shows exactly where a message boundary fell.
  // An empty error text means success.
  std::vector<uint8_t> buf(size);
  IoResult got = r.Read(buf);
  return {text(buf, got.n), got.err.Message()};
}

TEST_F(WebSocketTest, EveryWriteIsOneMessageAndEveryReadStaysInOne) {
  StreamConnPtr conn = openStream("/echo");
  ASSERT_TRUE(conn);
  // Both messages are sent before the first Read. Together they are 8 bytes and would fit the
  // 10-byte buffer, so a transport that joined them would return "abcdefgh" instead of "abc".
  ASSERT_EQ(conn->Write(AsBytes("abc")).n, 3u);
  ASSERT_EQ(conn->Write(AsBytes("defgh")).n, 5u);
  EXPECT_EQ(readOnce(*conn, 10), Got("abc", ""));
  EXPECT_EQ(readOnce(*conn, 10), Got("defgh", ""));
  // A message read through a small buffer comes in pieces, never mixed with the next.
  ASSERT_FALSE(conn->Write(AsBytes("xyz")).err);
  ASSERT_FALSE(conn->Write(AsBytes("!")).err);
  for (const char* want : {"x", "y", "z", "!"}) EXPECT_EQ(readOnce(*conn, 1).first, want);
  // Large messages keep every byte and their boundary.
  std::string big(300000, '\0');
  // i * 31 alone repeats every 256 bytes. Adding i >> 9 shifts the pattern every 512 bytes (byte 0
  // is 0, byte 512 is 1), so a lost or swapped block is noticed.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + (i >> 9));
  ASSERT_EQ(conn->Write(AsBytes(big)).n, big.size());
  ASSERT_EQ(conn->Write(AsBytes("tail")).n, 4u);
  std::string got;
  // 300000 bytes need at least five reads of 65536. If the last one ran on into the next message,
  // got would also hold "tail" and the comparison below would fail.
  while (got.size() < big.size()) {
    auto [data, err] = readOnce(*conn, 65536);
    ASSERT_EQ(err, "");
    got += data;
  }
  // EXPECT_TRUE on the comparison keeps a failure from printing both 300000-byte strings.
  EXPECT_TRUE(got == big);
  EXPECT_EQ(readOnce(*conn, 65536).first, "tail");
  EXPECT_FALSE(conn->Close());
}

TEST_F(WebSocketTest, PacketFormKeepsDatagramsWhole) {
  transport::ConnPtr conn = openPacket("/echo");
  ASSERT_TRUE(conn);
  std::string datagram(2000, 'd');
  // The marker sits at index 1000, the first byte after the 1000-byte read below, so a byte lost
  // or repeated at the split changes the joined result.
  datagram[1000] = 'm';
  ASSERT_EQ(conn->Write(AsBytes(datagram)).n, datagram.size());
  ASSERT_EQ(conn->Write(AsBytes("next")).n, 4u);
  // A short buffer gets the first part; the next Read goes on with the same datagram.
  auto first = readOnce(*conn, 1000);
  auto second = readOnce(*conn, 4096);
  EXPECT_EQ(first.first + second.first, datagram);
  // The second read had room for 4096 bytes but only 1000 were left of its datagram; getting
  // "next" here shows that it stopped at the boundary.
  EXPECT_EQ(readOnce(*conn, 4096).first, "next");
  ASSERT_EQ(conn->Write(ConstBytes()).n, 0u);  // an empty datagram is a message too
  // Zero bytes without an error is an empty message, which differs from the end of the stream.
  EXPECT_EQ(readOnce(*conn, 16), Got("", ""));
  conn->Close();
}

TEST_F(WebSocketTest, TextIsRefusedAndAClose1001EndsTheStream) {
  StreamConnPtr conn = openStream("/script");
  ASSERT_TRUE(conn);
  EXPECT_EQ(readOnce(*conn, 10).first, "ab");
  EXPECT_EQ(readOnce(*conn, 10).first, "cd");
  // The refusal costs only the text message: the error is not sticky, and the next Read returns
  // the binary message after it.
  EXPECT_EQ(readOnce(*conn, 10), Got("", "read message is not binary"));
  EXPECT_EQ(readOnce(*conn, 10).first, "xyz");
  std::vector<uint8_t> buf(10);
  EXPECT_EQ(conn->Read(buf).err, kEndOfStream);
  // The end of the stream, unlike the refusal above, is repeated on a further Read.
  EXPECT_EQ(conn->Read(buf).err, kEndOfStream);
  conn->Close();
}

TEST_F(WebSocketTest, AnAbruptEndIsAnAbnormalClosure) {
  StreamConnPtr conn = openStream("/abrupt");
  ASSERT_TRUE(conn);
  EXPECT_EQ(readOnce(*conn, 10).first, "12");
  std::vector<uint8_t> buf(10);
  IoResult r = conn->Read(buf);
  // One error matches both values, so a caller can test for a closed connection in general or for
  // the WebSocket cause. An orderly close would give kEndOfStream instead.
  EXPECT_TRUE(Is(r.err, kNetClosed));
  EXPECT_TRUE(Is(r.err, websocket::kAbnormalClosure));
  EXPECT_EQ(r.err.Message(),
            "use of closed network connection websocket: close 1006 (abnormal closure): "
            "unexpected EOF");
  conn->Close();
}

TEST_F(WebSocketTest, CloseWriteSendsANormalClosureAndReadingGoesOn) {
  StreamConnPtr conn = openStream("/late");
  ASSERT_TRUE(conn);
  EXPECT_FALSE(conn->CloseWrite());
  IoResult w = conn->Write(AsBytes("too late"));
  EXPECT_EQ(w.n, 0u);
  // After CloseWrite a write fails at once with no bytes taken, while the read side still delivers
  // what the server sends.
  EXPECT_EQ(w.err, kNetClosed);
  EXPECT_EQ(readOnce(*conn, 10).first, "late");
  std::vector<uint8_t> buf(10);
  EXPECT_EQ(conn->Read(buf).err, kEndOfStream);  // the server's close frame
  conn->Close();
  // The peer is a separate process and may log the close code after Close has returned here, so
  // the log is polled every 20 ms for up to 10 seconds.
  auto deadline = Clock::now() + 10s;
  while (peer_->process.Log().find("closed 1000") == std::string::npos && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(peer_->process.Log().find("closed 1000"), std::string::npos) << peer_->process.Log();
}

TEST_F(WebSocketTest, CloseReadWakesABlockedReadAndWritingGoesOn) {
  StreamConnPtr conn = openStream("/echo");
  ASSERT_TRUE(conn);
  // Written by the reader thread and looked at only after join, so it needs no lock.
  IoResult blocked;
  std::thread reader([&] {
    std::vector<uint8_t> buf(10);
    blocked = conn->Read(buf);
  });
  std::this_thread::sleep_for(200ms);  // let the Read block
  auto started = Clock::now();
  EXPECT_FALSE(conn->CloseRead());
  reader.join();
  // The limit is well under the 20 second read deadline set in open, so a Read that was woken only
  // by that deadline would fail here.
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_EQ(blocked.err, kNetClosed);
  EXPECT_EQ(conn->Write(AsBytes("still")).n, 5u);
  conn->Close();
}

TEST_F(WebSocketTest, HandshakeCarriesOurUserAgentAndOffersNothing) {
  EXPECT_TRUE(websocket::UserAgent().starts_with("Varnick (linux; amd64; "));
  StreamConnPtr conn = openStream("/headers");
  ASSERT_TRUE(conn);
  // The peer replies with the user agent it received and two more values; None is Python's word
  // for no value.
  EXPECT_EQ(readOnce(*conn, 200).first, websocket::UserAgent() + "|None|None");
  conn->Close();
}

TEST_F(WebSocketTest, PingsAreAnswered) {
  StreamConnPtr conn = openStream("/ping");
  ASSERT_TRUE(conn);
  // The test only calls Read, so the connection itself has to send the pong without being asked.
  EXPECT_EQ(readOnce(*conn, 100).first, "pong received");
  conn->Close();
}

TEST_F(WebSocketTest, FailuresToConnect) {
  auto tcp = std::make_shared<transport::TCPDialer>();
  auto endpoint_for = [&](const std::string& address) {
    return std::make_shared<transport::StreamDialerEndpoint>(tcp, address);
  };
  // A malformed URL is reported when the endpoint is built, before anything is dialled.
  auto bad = websocket::NewStreamEndpoint("://nothing", endpoint_for(peer_->Address()));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("url is invalid: ")) << bad.error().Message();

  // Not a WebSocket server: plain HTTP.
  LoopbackTcpServer http([](int fd) {
    char buf[1024];
    // The request is taken off the socket first, because closing with unread input can send a
    // reset that destroys the answer.
    recv(fd, buf, sizeof buf, 0);
    const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    WriteAllFd(fd, answer, sizeof answer - 1);
  });
  auto endpoint =
      websocket::NewStreamEndpoint("ws://" + http.Address() + "/x", endpoint_for(http.Address()));
  ASSERT_TRUE(endpoint);
  auto conn = (*endpoint)(Context::Background());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), "websocket: bad handshake");

  // A server that never answers: the context ends the handshake.
  auto silent = platform::TcpListener::Listen("127.0.0.1:0");
  // Nothing accepts on this listener, yet the system completes TCP connections into its backlog.
  // The dial therefore succeeds and it is the WebSocket handshake that waits.
  ASSERT_TRUE(silent);
  std::string address = "127.0.0.1:" + std::to_string((*silent)->LocalEndpoint().port);
  endpoint = websocket::NewStreamEndpoint("ws://" + address + "/x", endpoint_for(address));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  conn = (*endpoint)(ctx);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), kDeadlineExceeded);
}

// ---- the ws element carrying Shadowsocks ----

constexpr const char* kCipher = "chacha20-ietf-poly1305";
constexpr const char* kPassword = "ws-test.password";

// Returns the raw 32 digest bytes, not hex. Comparing digests keeps a mismatch from printing
// megabytes of payload.
std::string sha256(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

void echo(int fd) {
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // Zero means the client finished sending and a negative count is an error; both end the echo.
    if (n <= 0 || !WriteAllFd(fd, buf, static_cast<size_t>(n))) return;
  }
}

// Streams a patterned payload through `dialer` to an echo server, reading the
// echo back at the same time, and compares hashes.
void streamThrough(transport::StreamDialer& dialer, const std::string& target, size_t size) {
  auto conn = dialer.DialStream(Context::Background(), target);
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_FALSE((*conn)->SetReadDeadline(Clock::now() + 60s));
  std::string payload(size, '\0');
  // The fixed start value gives the same payload on every run. Unsigned arithmetic wraps at 64
  // bits, and the top byte is used because the low bits of such a generator repeat after short
  // periods.
  uint64_t state = 7;
  for (char& c : payload) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    c = static_cast<char>(state >> 56);
  }
  // The echo comes back while data is still being sent. Writing everything before reading could
  // fill the buffers in both directions and leave both sides waiting.
  std::thread writer([&] {
    for (size_t off = 0; off < payload.size(); off += 20000) {
      // substr shortens the last piece: for 3145728 bytes, 157 full pieces cover 3140000 and the
      // last one holds 5728.
      std::string_view piece = std::string_view(payload).substr(off, 20000);
      if (WriteAll(**conn, AsBytes(piece)).err) return;
    }
  });
  std::string back(size, '\0');
  IoResult r = ReadFull(**conn, Bytes(reinterpret_cast<uint8_t*>(back.data()), back.size()));
  // Joined before the ASSERT, which may return from the function: destroying a joinable
  // std::thread terminates the program, and the writer still refers to payload and the connection.
  writer.join();
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(sha256(back), sha256(payload));
  (*conn)->Close();
}

void datagramsThrough(transport::PacketListener& listener, const std::string& target) {
  auto socket = listener.ListenPacket(Context::Background());
  ASSERT_TRUE(socket) << socket.error().Message();
  ASSERT_FALSE((*socket)->SetReadDeadline(Clock::now() + 20s));
  auto addr = transport::MakeNetAddr("udp", target);
  ASSERT_TRUE(addr);
  std::vector<uint8_t> buf(4096);
  // The buffer is reused, so the short payload after the 1300-byte one also checks that the
  // returned length is right. Each echo is awaited before the next send, so order does not matter.
  for (const std::string& payload :
       {std::string("one"), std::string(1300, 'u'), std::string("3")}) {
    ASSERT_FALSE((*socket)->WriteTo(AsBytes(payload), *addr).err);
    transport::PacketReadResult r = (*socket)->ReadFrom(buf);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(text(buf, r.n), "echo:" + payload);
    // The sender must be the target itself, not the relay the packets travelled through.
    EXPECT_EQ(r.addr.String(), target);
  }
  (*socket)->Close();
}

TEST(WebSocketChain, ShadowsocksOverWebSocketStreamsAndDatagrams) {
  auto ss = StartSsServer(kCipher, kPassword);
  ASSERT_TRUE(ss) << ss.error().Message();
  // The Shadowsocks server starts first because the relay needs its port.
  auto relay = StartWebSocketPeer(ss->port);
  ASSERT_TRUE(relay) << relay.error().Message();
  LoopbackTcpServer tcp_target(echo);
  LoopbackUdpEcho udp_target;

  // The Shadowsocks "server" the chain dials is the WebSocket relay.
  const std::string config = "ws:tcp_path=/tcp&udp_path=/udp|ss://" +
                             Base64RawURLEncode(std::string(kCipher) + ":" + kPassword) + "@" +
                             relay->Address();
  auto providers = configurl::NewDefaultProviders();
  auto dialer = providers->NewStreamDialer(Context::Background(), config);
  ASSERT_TRUE(dialer) << dialer.error().Message();
  streamThrough(**dialer, tcp_target.Address(), 3 << 20);
  auto listener = providers->NewPacketListener(Context::Background(), config);
  ASSERT_TRUE(listener) << listener.error().Message();
  datagramsThrough(**listener, udp_target.Address());
}

// Runs a shell line and returns its standard output.
std::string run(const std::string& command) {
  // Empty if the shell cannot be started. The exit status is dropped and standard error is not
  // captured, so callers judge by the output alone.
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  pclose(pipe);
  return out;
}

TEST(WebSocketChain, KorvelCliTakesTheChain) {
  auto ss = StartSsServer(kCipher, kPassword);
  ASSERT_TRUE(ss) << ss.error().Message();
  auto relay = StartWebSocketPeer(ss->port);
  ASSERT_TRUE(relay) << relay.error().Message();
  // Answers after one line instead of waiting for the end of input, since the command below runs
  // with --no-half-close. The shutdown then tells the client that the answer is complete.
  LoopbackTcpServer greeter([](int fd) {
    std::string line;
    char c;
    while (recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
    std::string answer = "got: " + line + "\n";
    WriteAllFd(fd, answer.data(), answer.size());
    shutdown(fd, SHUT_WR);
  });
  LoopbackUdpEcho udp_target;
  const std::string config = "ws:tcp_path=/tcp&udp_path=/udp|ss://" +
                             Base64RawURLEncode(std::string(kCipher) + ":" + kPassword) + "@" +
                             relay->Address();
  // KORVEL_CLI is a string literal joined to its neighbours at compile time. The single quotes
  // keep the shell from acting on the | and & inside the config, and timeout stops a hung command
  // after 60 seconds.
  EXPECT_EQ(run("printf 'hello\\n' | timeout 60 " KORVEL_CLI " dial --no-half-close --transport '" +
                config + "' " + greeter.Address()),
            "got: hello\n");
  // The udp command prints the sender's address before each datagram, so this checks the reported
  // source as well as the data.
  EXPECT_EQ(run("printf 'ping\\n' | timeout 60 " KORVEL_CLI " udp --wait 2 --transport '" + config +
                "' " + udp_target.Address()),
            udp_target.Address() + " echo:ping\n");
}

TEST(WebSocketChain, OverTLSAsDeployed) {
  auto pki = MakeTestPki();
  ASSERT_TRUE(pki) << pki.error().Message();
  ASSERT_FALSE(pki->MakeLeaf("ws", "DNS:ws.test"));
  // The standard verifier uses the "system" roots: make them the test root.
  setenv("SSL_CERT_FILE", pki->ca_pem.c_str(), 1);
  // Python's ssl module sends only what the certificate file holds: the chain.
  std::ofstream(pki->dir + "/ws-chain.pem")
      << std::ifstream(pki->Cert("ws")).rdbuf() << std::ifstream(pki->intermediate_pem).rdbuf();

  auto ss = StartSsServer(kCipher, kPassword);
  ASSERT_TRUE(ss) << ss.error().Message();
  auto relay = StartWebSocketPeer(ss->port, pki->dir + "/ws-chain.pem", pki->Key("ws"));
  ASSERT_TRUE(relay) << relay.error().Message();
  LoopbackTcpServer tcp_target(echo);
  LoopbackUdpEcho udp_target;

  // The relay is dialled by its loopback address, while its certificate names ws.test, so both the
  // server name sent and the name checked are given explicitly.
  const std::string config =
      "tls:sni=ws.test&certname=ws.test|ws:tcp_path=/tcp&udp_path=/udp|" + std::string("ss://") +
      Base64RawURLEncode(std::string(kCipher) + ":" + kPassword) + "@" + relay->Address();
  auto providers = configurl::NewDefaultProviders();
  auto dialer = providers->NewStreamDialer(Context::Background(), config);
  ASSERT_TRUE(dialer) << dialer.error().Message();
  streamThrough(**dialer, tcp_target.Address(), 1 << 20);
  auto listener = providers->NewPacketListener(Context::Background(), config);
  ASSERT_TRUE(listener) << listener.error().Message();
  datagramsThrough(**listener, udp_target.Address());

  // A wrong name is refused before any WebSocket byte is sent.
  auto wrong = providers->NewStreamDialer(
      Context::Background(),
      "tls:certname=other.test|ws:tcp_path=/tcp|" + config.substr(config.rfind("ss://")));
  // Building the dialer succeeds because the certificate is seen only when DialStream connects.
  ASSERT_TRUE(wrong);
  auto refused = (*wrong)->DialStream(Context::Background(), tcp_target.Address());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "x509: certificate is not valid for other.test");
  std::filesystem::remove_all(pki->dir);
}

}  // namespace
}  // namespace korvel::testing
