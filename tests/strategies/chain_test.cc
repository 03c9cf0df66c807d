// Chains with the stream strategies as a person would use them: korvel-cli dial
// through ss-server carrying a payload whose hash the far end reports back, and
// a real TLS client (openssl s_client) whose handshake crosses tlsfrag through
// korvel-cli to openssl s_server.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "base/base64.h"
#include "netns_process.h"
#include "platform/tcp_socket.h"
#include "tests/strategies/cli_forwarder.h"
#include "tests/strategies/packet_capture.h"
#include "tests/support/peer_local_servers.h"
#include "tests/support/peer_process.h"
#include "tests/support/peer_servers.h"

namespace korvel {
namespace {

using network::testing::ChildProcess;
using network::testing::RunCommand;
using testing::CliForwarder;
using testing::LoopbackTcpServer;

std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

bool readFull(int fd, char* buf, size_t n) {
  for (size_t done = 0; done < n;) {
    ssize_t r = recv(fd, buf + done, n - done, 0);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// Reads an 8-byte big-endian length and that many bytes, answers with their
// SHA-256 in hex and ends its side.
void hashServer(int fd) {
  char len_bytes[8];
  if (!readFull(fd, len_bytes, sizeof len_bytes)) return;
  uint64_t len = 0;
  for (char c : len_bytes) len = len << 8 | static_cast<uint8_t>(c);
  std::string data(len, '\0');
  if (!readFull(fd, data.data(), len)) return;
  std::string hex = sha256Hex(data);
  testing::WriteAllFd(fd, hex.data(), hex.size());
  shutdown(fd, SHUT_WR);
}

// Sends the payload through the forwarder, keeping its own side open (ss-server
// ends a stream whose client half-closes), and returns the hash that came back.
std::string hashThrough(const CliForwarder& forwarder, const std::string& payload) {
  auto conn = platform::TcpSocket::Dial(Context::Background(), forwarder.Address());
  if (!conn) return conn.error().Message();
  (void)(*conn)->SetReadDeadline(Clock::now() + std::chrono::seconds(30));  // no hang
  std::string framed(8, '\0');
  for (int i = 0; i < 8; ++i) framed[i] = static_cast<char>(payload.size() >> (56 - 8 * i));
  framed += payload;
  if (IoResult w = (*conn)->Write(AsBytes(framed)); w.err) return w.err.Message();
  std::string answer;
  uint8_t buf[256];
  IoResult r;
  while (!(r = (*conn)->Read(buf)).err) answer.append(buf, buf + r.n);
  (void)(*conn)->Close();
  return r.err == kEndOfStream ? answer : r.err.Message();
}

TEST(StrategyChains, CarryAHashedPayloadThroughSsServer) {
  Result<testing::RunningPeer> ss = testing::StartSsServer("chacha20-ietf-poly1305", "chain-pw");
  ASSERT_TRUE(ss) << ss.error().Message();
  const std::string key =
      "ss://" + Base64RawURLEncode("chacha20-ietf-poly1305:chain-pw") + "@" + ss->Address();
  LoopbackTcpServer sink(hashServer);

  std::string payload(1 << 20, '\0');
  std::mt19937_64 random(42);
  for (char& c : payload) c = static_cast<char>(random());
  const std::string want = sha256Hex(payload);

  const std::string configs[] = {
      "split:1,2*3,100|" + key,
      "disorder:0|" + key,
      // disorder stays innermost, on the TCP connection; the split works above it.
      "disorder:2|split:7,3*2|" + key,
  };
  for (const std::string& config : configs) {
    SCOPED_TRACE(config.substr(0, config.find("|ss://")));
    CliForwarder forwarder(KORVEL_CLI, config, sink.Address());
    ASSERT_NE(forwarder.Port(), 0);
    EXPECT_EQ(hashThrough(forwarder, payload), want) << forwarder.Errors();
  }
}

// Echoes everything it read once the client has half-closed.
void echoAtEnd(int fd) {
  std::string all = testing::ReadToEndFd(fd);
  testing::WriteAllFd(fd, all.data(), all.size());
  shutdown(fd, SHUT_WR);
}

// A stream that ends before a whole record header has been written still
// delivers those bytes: tlsfrag holds them while a header may follow and sends
// them when standard input ends and korvel-cli half-closes.
TEST(StrategyChains, TlsfragDeliversAShortStreamOnHalfClose) {
  LoopbackTcpServer echo(echoAtEnd);
  for (const std::string input : {"G", "GET", "\x16\x03\x01\x02"}) {
    SCOPED_TRACE(input.size());
    CliForwarder forwarder(KORVEL_CLI, "tlsfrag:5", echo.Address());
    auto conn = platform::TcpSocket::Dial(Context::Background(), forwarder.Address());
    ASSERT_TRUE(conn) << conn.error().Message();
    (void)(*conn)->SetReadDeadline(Clock::now() + std::chrono::seconds(30));
    ASSERT_FALSE((*conn)->Write(AsBytes(input)).err);
    ASSERT_FALSE((*conn)->CloseWrite());
    std::string got;
    uint8_t buf[64];
    IoResult r;
    while (!(r = (*conn)->Read(buf)).err) got.append(buf, buf + r.n);
    EXPECT_EQ(r.err, kEndOfStream) << r.err.Message();
    EXPECT_EQ(got, input) << forwarder.Errors();
  }
}

class TlsfragWithOpenssl : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir();
    auto made = RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=localhost",
                            "-addext", "subjectAltName=DNS:localhost", "-days", "1", "-keyout",
                            dir_ + "/key.pem", "-out", dir_ + "/cert.pem"});
    ASSERT_EQ(made.status, 0) << made.output;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// The fragments must be two valid records: a server that reads the ClientHello
// from them completes the handshake and answers over it.
TEST_F(TlsfragWithOpenssl, ARealHandshakeCompletesAcrossTheTwoRecords) {
  struct Case {
    std::string config;
    // The length field of the first record, or of the second when negative.
    int first_len, second_len;
  };
  const Case cases[] = {{"tlsfrag:20", 20, -1}, {"tlsfrag:-30", -1, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    Result<uint16_t> port = testing::FreeLoopbackPort();
    ASSERT_TRUE(port);
    auto server = ChildProcess::Start(
        {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(*port), "-cert",
         dir_ + "/cert.pem", "-key", dir_ + "/key.pem", "-www", "-msg"});
    ASSERT_TRUE(server) << server.error().Message();
    ASSERT_TRUE((*server)->WaitForOutput("ACCEPT", std::chrono::seconds(10)))
        << (*server)->Output();
    std::unique_ptr<testing::PacketCapture> capture;
    if (geteuid() == 0) {
      auto started = testing::PacketCapture::Start("lo", "tcp port " + std::to_string(*port));
      ASSERT_TRUE(started) << started.error().Message();
      capture = std::move(*started);
    }
    CliForwarder forwarder(KORVEL_CLI, c.config, "127.0.0.1:" + std::to_string(*port));

    auto client = RunCommand(
        {"sh", "-c",
         "printf 'GET / HTTP/1.0\\r\\n\\r\\n' | timeout 30 openssl s_client -connect " +
             forwarder.Address() +
             " -servername localhost -verify_hostname localhost -verify_return_error -CAfile " +
             dir_ + "/cert.pem -ign_eof 2>&1"});
    EXPECT_EQ(client.status, 0) << client.output << forwarder.Errors();
    EXPECT_NE(client.output.find("Verify return code: 0 (ok)"), std::string::npos) << client.output;
    EXPECT_NE(client.output.find("HTTP/1.0 200 ok"), std::string::npos) << client.output;

    // The server read the ClientHello from two handshake records.
    const std::string log = (*server)->Output();
    const size_t first = log.find("RecordHeader [length 0005]");
    ASSERT_NE(first, std::string::npos) << log;
    const size_t second = log.find("RecordHeader [length 0005]", first + 1);
    ASSERT_NE(second, std::string::npos) << log;
    EXPECT_LT(first, log.find("ClientHello"));
    EXPECT_LT(second, log.find("ClientHello"));

    if (!capture) continue;
    auto data = testing::DataTo(
        capture->WaitFor([&](const auto& all) { return testing::DataTo(all, *port).size() >= 2; },
                         std::chrono::seconds(10)),
        *port);
    ASSERT_GE(data.size(), 2u);
    // One segment per record, each a handshake record whose length matches it.
    for (size_t i = 0; i < 2; ++i) {
      const std::string& p = data[i].payload;
      ASSERT_GE(p.size(), 5u);
      EXPECT_EQ(p.substr(0, 3), std::string("\x16\x03\x01", 3));
      EXPECT_EQ(static_cast<size_t>(static_cast<uint8_t>(p[3]) << 8 | static_cast<uint8_t>(p[4])),
                p.size() - 5);
    }
    if (c.first_len > 0) {
      EXPECT_EQ(data[0].payload.size(), 5u + c.first_len);
    }
    if (c.second_len > 0) {
      EXPECT_EQ(data[1].payload.size(), 5u + c.second_len);
    }
  }
}

}  // namespace
}  // namespace korvel
