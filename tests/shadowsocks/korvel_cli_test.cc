// korvel-cli as a person would run it: through ss-server (and danted in front
// of it) to a local HTTP server, and datagrams to a local echo server.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "tests/shadowsocks/cli_run.h"
#include "tests/support/peer_local_servers.h"
#include "tests/support/peer_process.h"
#include "tests/support/peer_servers.h"

namespace korvel {
namespace {

using testing::CliRun;
using testing::LoopbackTcpServer;
using testing::RunKorvelCli;
using testing::RunningPeer;

// The body httpServer serves. The tests look for this exact text in the output of korvel-cli, so a
// match means the whole answer came through the tunnel, not only its headers.
const std::string kPage = "<html><body>korvel test page</body></html>";

// Collects input until the blank line that ends the request headers, then sends one fixed answer
// whatever the request says. A client that ends or fails before that blank line gets no answer.
void httpServer(int fd) {
  std::string request;
  char buf[1024];
  // The search runs over everything received so far, because the four bytes of the blank line may
  // be split between two recv calls.
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    request.append(buf, static_cast<size_t>(n));
  }
  std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                       std::to_string(kPage.size()) + "\r\n\r\n" + kPage;
  testing::WriteAllFd(fd, answer.data(), answer.size());
  // Ends the stream after the answer, so the reader sees an end of stream and not just a pause.
  shutdown(fd, SHUT_WR);
}

// Builds a key in which only "cipher:password" is Base64-encoded and the address stays readable.
// The cipher is fixed here, so the server passed in must have been started with
// chacha20-ietf-poly1305 and the same password.
std::string ssKey(const RunningPeer& server, const std::string& password) {
  return "ss://" + Base64RawURLEncode("chacha20-ietf-poly1305:" + password) + "@" +
         server.Address();
}

// The closing blank line is what httpServer waits for; without it the handler would keep reading.
const std::string kGet = "GET / HTTP/1.0\r\nHost: test\r\n\r\n";

TEST(KorvelCli, DialThroughShadowsocksReturnsThePage) {
  Result<RunningPeer> ss = testing::StartSsServer("chacha20-ietf-poly1305", "cli-pw");
  ASSERT_TRUE(ss) << ss.error().Message();
  LoopbackTcpServer http(httpServer);
  CliRun run =
      RunKorvelCli({"dial", "--transport", ssKey(*ss, "cli-pw"), http.Address()}, kGet, true);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("HTTP/1.0 200 OK"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(kPage), std::string::npos);

  // With the request piped in, the input ends at once; without a half-close the
  // answer still comes back from ss-server.
  run =
      RunKorvelCli({"dial", "--no-half-close", "--transport", ssKey(*ss, "cli-pw"), http.Address()},
                   kGet, false);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(kPage), std::string::npos) << run.out;
}

TEST(KorvelCli, DialThroughSocks5InFrontOfShadowsocksReturnsThePage) {
  Result<RunningPeer> ss = testing::StartSsServer("chacha20-ietf-poly1305", "cli-pw");
  ASSERT_TRUE(ss) << ss.error().Message();
  Result<RunningPeer> socks = testing::StartDanted(false);
  ASSERT_TRUE(socks) << socks.error().Message();
  LoopbackTcpServer http(httpServer);
  // The "|" joins two hops, the nearest first: korvel-cli connects to danted, danted to ss-server,
  // and ss-server to the HTTP server. This run also covers the "--transport=value" spelling, where
  // the other tests pass the value as a separate argument.
  CliRun run =
      RunKorvelCli({"dial", "--transport=socks5://" + socks->Address() + "|" + ssKey(*ss, "cli-pw"),
                    http.Address()},
                   kGet, true);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(kPage), std::string::npos) << run.out;
}

TEST(KorvelCli, UdpPrintsEachAnswerWithItsSource) {
  Result<RunningPeer> ss = testing::StartSsServer("chacha20-ietf-poly1305", "cli-pw");
  ASSERT_TRUE(ss) << ss.error().Message();
  testing::LoopbackUdpEcho echo;
  // Each input line becomes a datagram of its own, without its newline: "one\ntwo\n" must give the
  // lines "<address> echo:one" and "<address> echo:two". They are searched for separately, so the
  // answers may come in either order.
  CliRun run =
      RunKorvelCli({"udp", "--wait", "3", "--transport", ssKey(*ss, "cli-pw"), echo.Address()},
                   "one\ntwo\n", false);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(echo.Address() + " echo:one\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(echo.Address() + " echo:two\n"), std::string::npos) << run.out;
}

TEST(KorvelCli, ErrorsExitNonZeroAndNeverShowTheUserInfo) {
  Result<uint16_t> closed_port = testing::FreeLoopbackPort();
  ASSERT_TRUE(closed_port);
  const std::string closed = "127.0.0.1:" + std::to_string(*closed_port);
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The cases fail at different stages: connecting to a proxy on a closed port, building the
  // dialer from a key without a host, setting up the SOCKS5 association, and checking the
  // arguments, where the destination is left out.
  const Case cases[] = {
      {{"dial", "--transport", "ss://" + Base64RawURLEncode("aes-128-gcm:hunter2") + "@" + closed,
        "example.com:80"},
       "korvel-cli: failed to dial example.com:80: "},
      {{"dial", "--transport", "ss://aes-128-gcm:hunter2@", "example.com:80"},
       "korvel-cli: failed to create stream dialer: "},
      {{"udp", "--transport", "socks5://alice:hunter2@" + closed, "example.com:53"},
       "korvel-cli: could not connect to SOCKS5 proxy: "},
      {{"dial", "--transport", "socks5://alice:hunter2@" + closed}, "korvel-cli: expected exactly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    CliRun run = RunKorvelCli(c.args, "x\n", false);
    EXPECT_NE(run.status, 0);
    // Only the start of the message is compared, since what follows the prefix is the underlying
    // error. If the output is shorter than the prefix, substr returns what there is and the
    // comparison fails normally.
    EXPECT_EQ(run.err.substr(0, c.want.size()), c.want) << run.err;
    // The encoded user info counts as a secret too, because anyone can decode it back to the
    // password. All three strings are checked in every case, on both output streams.
    for (const std::string& secret :
         {std::string("hunter2"), Base64RawURLEncode("aes-128-gcm:hunter2"),
          std::string("alice")}) {
      EXPECT_EQ(run.err.find(secret), std::string::npos) << run.err;
      EXPECT_EQ(run.out.find(secret), std::string::npos) << run.out;
    }
  }
}

}  // namespace
}  // namespace korvel
