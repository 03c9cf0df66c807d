// The SOCKS5 client against Debian's danted on loopback, alone and beneath
// Shadowsocks (ss-server) in a chain.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/base64.h"
#include "configurl/default_providers.h"
#include "tests/support/peer_local_servers.h"
#include "tests/support/peer_servers.h"
#include "transport/make_net_addr.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackTcpServer;
using testing::LoopbackUdpEcho;
using testing::RunningPeer;

// Reads the client's whole side, then answers "got:" and what it read, and ends
// its side too.
void replyAfterHalfClose(int fd) {
  // Returns only after the client's half-close has come through the proxy, so an answer is itself
  // proof that it arrived.
  std::string all = testing::ReadToEndFd(fd);
  std::string answer = "got:" + all;
  testing::WriteAllFd(fd, answer.data(), answer.size());
  shutdown(fd, SHUT_WR);
}

// Gathers everything up to the clean end of the stream. An error is recorded as a failure, and the
// bytes read before it are still returned, so the caller's comparison shows how far the answer
// got.
std::string readToEnd(transport::StreamConn& conn) {
  class Collect final : public Writer {
   public:
    IoResult Write(ConstBytes b) override {
      text.append(b.begin(), b.end());
      return {b.size(), Error()};
    }
    std::string text;
  } out;
  IoResult r = Copy(out, conn);
  EXPECT_FALSE(r.err) << r.err.Message();
  return out.text;
}

// Errors in the config and errors from dialing come back the same way, without a recorded failure,
// so tests can also use it for connections that must be refused and compare the message.
Result<transport::StreamConnPtr> dial(const std::string& config, const std::string& address) {
  auto dialer = configurl::NewDefaultProviders()->NewStreamDialer(Context::Background(), config);
  if (!dialer) return dialer.error();
  return (*dialer)->DialStream(Context::Background(), address);
}

// Half-closing our side must reach the destination while its answer still
// comes back: the proxy keeps the other direction open.
void expectHalfCloseRoundTrip(const std::string& config, const LoopbackTcpServer& target) {
  auto conn = dial(config, target.Address());
  ASSERT_TRUE(conn) << conn.error().Message();
  // If the proxy did not pass on the half-close, target would keep reading and send nothing; the
  // deadline makes that a failure instead of a hang.
  ASSERT_FALSE((*conn)->SetReadDeadline(Clock::now() + 30s));
  ASSERT_FALSE((*conn)->Write(AsBytes("ping")).err);
  // Must come before readToEnd, because replyAfterHalfClose sends nothing until its input has
  // ended. The "ping" then returns as "got:ping".
  ASSERT_FALSE((*conn)->CloseWrite());
  EXPECT_EQ(readToEnd(**conn), "got:ping");
  (*conn)->Close();
}

TEST(Danted, ConnectWithoutCredentials) {
  Result<RunningPeer> proxy = testing::StartDanted(false);
  ASSERT_TRUE(proxy) << proxy.error().Message();
  LoopbackTcpServer target(replyAfterHalfClose);
  expectHalfCloseRoundTrip("socks5://" + proxy->Address(), target);
}

TEST(Danted, ConnectWithCredentials) {
  Result<RunningPeer> proxy = testing::StartDanted(true);
  ASSERT_TRUE(proxy) << proxy.error().Message();
  LoopbackTcpServer target(replyAfterHalfClose);
  expectHalfCloseRoundTrip(std::string("socks5://") + testing::kDantedUser + ":" +
                               testing::kDantedPassword + "@" + proxy->Address(),
                           target);

  struct Case {
    std::string user_info, want;
  };
  // The refusals come from two steps of the handshake. The wrong password passes the choice of
  // method and is turned down with status 1. Without user info no password is offered, and the
  // proxy answers 255, the SOCKS5 code for no acceptable method.
  const Case cases[] = {
      {std::string(testing::kDantedUser) + ":wrong-pw@", "authentication failed: 1"},
      {"", "unsupported SOCKS authentication method 255. Expected 2"},
  };
  for (const Case& c : cases) {
    auto conn = dial("socks5://" + c.user_info + proxy->Address(), target.Address());
    // The handshake is finished inside DialStream, so a refusal appears as a failed dial and not
    // later on the first read.
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Message(), c.want);
  }
}

TEST(Danted, RefusedDestinationHasItsReplyMessage) {
  Result<RunningPeer> proxy = testing::StartDanted(false);
  ASSERT_TRUE(proxy) << proxy.error().Message();
  Result<uint16_t> closed_port = testing::FreeLoopbackPort();
  ASSERT_TRUE(closed_port);
  // The proxy itself is reachable and only the destination's port is closed, so the error is the
  // one danted reports in its reply. The message is compared whole, with no address or prefix
  // around it.
  auto conn = dial("socks5://" + proxy->Address(), "127.0.0.1:" + std::to_string(*closed_port));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), "connection refused");
}

// Sends both datagrams through one socket, waiting for each answer before the next is sent. Used
// for danted alone and for the chain, so both must look the same to the caller.
void expectUdpEcho(transport::PacketListener& listener, const LoopbackUdpEcho& echo) {
  auto socket = listener.ListenPacket(Context::Background());
  ASSERT_TRUE(socket) << socket.error().Message();
  ASSERT_FALSE((*socket)->SetReadDeadline(Clock::now() + 20s));
  const transport::NetAddress echo_addr = *transport::MakeNetAddr("udp", echo.Address());
  std::vector<uint8_t> buf(2048);
  for (const std::string& payload : {std::string("one"), std::string(1000, 'z')}) {
    ASSERT_FALSE((*socket)->WriteTo(AsBytes(payload), echo_addr).err);
    transport::PacketReadResult r = (*socket)->ReadFrom(buf);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + r.n), "echo:" + payload);
    // The source has to be the echo server, not the proxy that relayed the answer.
    EXPECT_EQ(r.addr.String(), echo.Address());
  }
  EXPECT_FALSE((*socket)->Close());
}

TEST(Danted, DatagramsTravelThroughTheAssociation) {
  Result<RunningPeer> proxy = testing::StartDanted(false);
  ASSERT_TRUE(proxy) << proxy.error().Message();
  LoopbackUdpEcho echo;
  auto listener = configurl::NewDefaultProviders()->NewPacketListener(
      Context::Background(), "socks5://" + proxy->Address());
  ASSERT_TRUE(listener) << listener.error().Message();
  expectUdpEcho(**listener, echo);
}

// socks5://danted|ss://ss-server: the proxy reaches the Shadowsocks server,
// for streams and, through the association, for datagrams.
TEST(Danted, CarriesShadowsocksInAChain) {
  Result<RunningPeer> proxy = testing::StartDanted(false);
  ASSERT_TRUE(proxy) << proxy.error().Message();
  Result<RunningPeer> ss = testing::StartSsServer("aes-128-gcm", "chain-pw");
  ASSERT_TRUE(ss) << ss.error().Message();
  const std::string config = "socks5://" + proxy->Address() + "|ss://" +
                             Base64RawURLEncode("aes-128-gcm:chain-pw") + "@" + ss->Address();

  // Stops after exactly five bytes, the length of the "hello" sent below, instead of waiting for
  // the client's end. Here ss-server is the last hop, and it closes the stream when the client
  // half-closes, so an answer that waited for that could be lost.
  LoopbackTcpServer target([](int fd) {
    char buf[5];
    size_t got = 0;
    while (got < sizeof buf) {
      ssize_t n = recv(fd, buf + got, sizeof buf - got, 0);
      if (n <= 0) return;
      got += static_cast<size_t>(n);
    }
    testing::WriteAllFd(fd, "pong:", 5);
    testing::WriteAllFd(fd, buf, sizeof buf);
    shutdown(fd, SHUT_WR);
  });
  auto conn = dial(config, target.Address());
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_FALSE((*conn)->SetReadDeadline(Clock::now() + 30s));
  ASSERT_FALSE((*conn)->Write(AsBytes("hello")).err);
  // The client has not half-closed at this point; readToEnd finishes because the target shuts down
  // its own side after the answer.
  EXPECT_EQ(readToEnd(**conn), "pong:hello");
  (*conn)->Close();

  LoopbackUdpEcho echo;
  // The config used for the stream now builds a packet listener: the Shadowsocks datagrams for
  // ss-server travel inside the SOCKS5 association, and ss-server passes their content on to the
  // echo server.
  auto listener =
      configurl::NewDefaultProviders()->NewPacketListener(Context::Background(), config);
  ASSERT_TRUE(listener) << listener.error().Message();
  expectUdpEcho(**listener, echo);
}

}  // namespace
}  // namespace korvel
