// korvel-cli connect end to end: the real adapter, address and routes in a
// client namespace, Shadowsocks to ss-server in a server namespace, and curl
// and dig on the client side going through the tunnel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/base64.h"
#include "tunnel_site.h"

namespace korvel::tunnel::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr size_t kBigFileBytes = 50u << 20;

// A TCP echo server: ADDRESS PORT; prints "ready" once it listens.
constexpr char kEchoServer[] = R"(
import socket, sys, threading
s = socket.create_server((sys.argv[1], int(sys.argv[2])))
print("ready", flush=True)
def echo(c):
    with c:
        while data := c.recv(65536):
            c.sendall(data)
while True:
    threading.Thread(target=echo, args=(s.accept()[0],), daemon=True).start()
)";

// Talks to the echo server at ADDRESS PORT: 60 messages, each sent once the
// last one's echo is back, and checked.
constexpr char kEchoTalk[] = R"(
import socket, sys
c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=30)
c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
for i in range(60):
    msg = bytes((i + k) % 251 for k in range(1 + i * 97 % 5000))
    c.sendall(msg)
    got = b""
    while len(got) < len(msg):
        part = c.recv(65536)
        if not part:
            sys.exit(f"closed after {len(got)} of {len(msg)} bytes of message {i}")
        got += part
    if got != msg:
        sys.exit(f"message {i} came back changed")
print("60 echoes")
)";
constexpr int kParallel = 200;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class TunnelCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    ExpectTools({"ip", "ss-server", "dnsmasq", "curl", "dig", "sha256sum"});
    if (HasFailure()) return;
    network::testing::RemoveStaleNamespaces();
    client_ = std::make_unique<NetNamespace>("c");
    ASSERT_TRUE(client_->ok());
    site_ = std::make_unique<ServerSite>(
        [ns = client_.get()](const std::vector<std::string>& argv) { return ns->Exec(argv); });
  }

  // The server namespace goes first: its veth pair ends in the client's.
  void TearDown() override {
    cli_.reset();
    site_.reset();
    client_.reset();
  }

  // korvel-cli connect in the client namespace. Its standard output is what the
  // ChildProcess collects; its log (standard error) goes to a file.
  void startCli(const std::string& config) {
    log_path_ = site_->files().Path("korvel-cli.log");
    auto cli =
        ChildProcess::Start(client_->Exec({"sh", "-c", "exec 2>\"$0\"; exec \"$@\"", log_path_,
                                           KORVEL_CLI, "connect", "--transport", config}));
    ASSERT_TRUE(cli.ok()) << cli.error().Message();
    cli_ = std::move(*cli);
  }

  // Runs korvel-cli connect to its end for a config that must fail.
  int failedConnect(const std::string& config) {
    startCli(config);
    return cli_ ? cli_->Wait() : -1;
  }

  std::string log() const { return readFile(log_path_); }
  ClientExec client() const { return site_->client(); }

  std::unique_ptr<NetNamespace> client_;
  std::unique_ptr<ServerSite> site_;
  std::unique_ptr<ChildProcess> cli_;
  std::string log_path_;
};

TEST_F(TunnelCliTest, CarriesDownloadsDnsAndManyConnectionsAndLeavesNoAdapterAfterCtrlC) {
  ASSERT_TRUE(site_->Start({.big_file_bytes = kBigFileBytes}));
  // Before the tunnel the services are reached straight over the veth.
  EXPECT_EQ(RouteDevice(client(), kServicesAddress), "veth-c");

  startCli(site_->Key());
  ASSERT_TRUE(cli_->WaitForOutput("connected\n", 60s)) << cli_->Output() << log();
  EXPECT_EQ(RouteDevice(client(), kServicesAddress), kAdapter);
  EXPECT_EQ(RouteDevice(client(), kServerAddress), "veth-c");

  std::string got = site_->files().Path("got.bin");
  RunResult download = Curl(client(), {"-o", got, site_->URL("/big.bin")});
  EXPECT_EQ(download.status, 0) << download.output;
  EXPECT_EQ(Sha256Of(got), site_->BigFileSha256());
  EXPECT_GE(AdapterReceivedBytes(client()), kBigFileBytes);

  RunResult dig = Dig(client());
  EXPECT_EQ(dig.status, 0) << dig.output;
  EXPECT_EQ(dig.output, std::string(kAnsweredAddress) + "\n");

  EXPECT_EQ(ParallelHellos(*site_, kParallel), static_cast<size_t>(kParallel));

  // A conversation on one connection: each message waits for its echo, so the
  // relay waits for every next one; sizes from one byte to past 4 KiB.
  ASSERT_TRUE(
      site_->StartServer({"python3", "-c", kEchoServer, kServicesAddress, "7007"}, "ready"));
  RunResult talk = network::testing::RunCommand(
      client()({"python3", "-c", kEchoTalk, kServicesAddress, "7007"}));
  EXPECT_EQ(talk.status, 0) << talk.output;
  EXPECT_EQ(talk.output, "60 echoes\n");

  ASSERT_EQ(kill(cli_->pid(), SIGINT), 0);
  EXPECT_EQ(cli_->Wait(), 0) << log();
  EXPECT_EQ(cli_->Output(), "connected\n");
  EXPECT_FALSE(AdapterExists(client()));
  // The server's /32 route stays; the routes through the adapter went with it.
  EXPECT_EQ(RouteDevice(client(), kServicesAddress), "veth-c");

  std::string text = log();
  EXPECT_THAT(text, HasSubstr("[VPN] Connecting with config: ss://REDACTED@198.18.1.2:8388\n"));
  EXPECT_THAT(text, HasSubstr("[VPN] TUN Device started. Routing traffic...\n"));
  EXPECT_THAT(text, Not(HasSubstr(kPassword)));
  EXPECT_THAT(text, Not(HasSubstr(Base64RawURLEncode(std::string(kCipher) + ":" + kPassword))));
}

TEST_F(TunnelCliTest, AConfigTheRegistryRejectsCreatesNoAdapter) {
  ASSERT_TRUE(site_->Start({}));
  std::string unknown_cipher =
      "ss://" + Base64RawURLEncode("no-such-cipher:" + std::string(kPassword)) + "@198.18.1.2:8388";
  EXPECT_EQ(failedConnect(unknown_cipher), 1);
  EXPECT_THAT(log(), HasSubstr("korvel-cli: failed to create stream dialer: "));
  EXPECT_THAT(log(), Not(HasSubstr("[Wintun]")));
  EXPECT_THAT(log(), Not(HasSubstr(kPassword)));
  EXPECT_EQ(cli_->Output(), "");
  EXPECT_FALSE(AdapterExists(client()));
}

TEST_F(TunnelCliTest, AnAdapterLeftBehindIsReplacedAndRemovedAtTheEnd) {
  ASSERT_TRUE(site_->Start({}));
  client_->Must({"ip", "tuntap", "add", "dev", kAdapter, "mode", "tun"});
  ASSERT_TRUE(AdapterExists(client()));

  startCli(site_->Key());
  ASSERT_TRUE(cli_->WaitForOutput("connected\n", 60s)) << cli_->Output() << log();
  RunResult hello = Curl(client(), {site_->URL("/hello")});
  EXPECT_EQ(hello.output, "hello from the server namespace\n");

  ASSERT_EQ(kill(cli_->pid(), SIGTERM), 0);
  EXPECT_EQ(cli_->Wait(), 0) << log();
  EXPECT_THAT(log(), HasSubstr("[Wintun] Found existing adapter, closing/deleting it...\n"));
  EXPECT_FALSE(AdapterExists(client()));
}

TEST_F(TunnelCliTest, WithoutADefaultRouteTheRouteFailureIsReportedAndTheAdapterRemoved) {
  ASSERT_TRUE(site_->Start({.default_route = false}));
  EXPECT_EQ(failedConnect(site_->Key()), 1);
  std::string text = log();
  EXPECT_THAT(text, HasSubstr("[VPN] Routing setup failed: failed to setup routes: No default "
                              "gateway found, output: \n"));
  EXPECT_THAT(text, HasSubstr("korvel-cli: failed to setup routes: failed to setup routes: No "
                              "default gateway found, output: \n"));
  EXPECT_FALSE(AdapterExists(client()));
}

// The bypass route goes to the host the transport itself connects to. Here it
// sits behind the server namespace (reached through the default route only),
// so without its host route the transport's own connections would loop into
// the adapter.
constexpr char kNamedServer[] = "ss.korvel.test";
constexpr char kNamedServerAddresses[2][11] = {"198.18.3.1", "198.18.3.3"};
constexpr char kProxyAddress[] = "198.18.3.2";
constexpr char kNameServerAddress[] = "198.18.3.53";

std::string hostRoute(const std::string& address) {
  return address + " via " + kServerAddress + " dev veth-c metric 1";
}

// The name server sits behind the server namespace as well, so once the tunnel
// is up it is reached through the tunnel only: the transport must dial the
// addresses it resolved before, not look its server's name up again.
TEST_F(TunnelCliTest, ANamedServerIsResolvedFirstAndEachOfItsAddressesKeepsTheOldRoute) {
  ASSERT_TRUE(site_->Start({}));
  std::vector<std::string> ss_server = {"ss-server", "-p", "8388",  "-k",
                                        kPassword,   "-m", kCipher, "-u"};
  for (const char* address : kNamedServerAddresses) {
    ASSERT_TRUE(site_->AddRoutedAddress(address));
    ss_server.insert(ss_server.end(), {"-s", address});
  }
  ASSERT_TRUE(site_->StartServer(ss_server, "udp server listening at 198.18.3.3"));
  ASSERT_TRUE(site_->AddRoutedAddress(kNameServerAddress));
  ASSERT_TRUE(site_->StartNameServer(kNameServerAddress, kNamedServer,
                                     {kNamedServerAddresses[0], kNamedServerAddresses[1]}));
  NamespaceResolvConf resolv_conf(client_->name(), kNameServerAddress);

  startCli(site_->Key(std::string(kNamedServer) + ":8388"));
  ASSERT_TRUE(cli_->WaitForOutput("connected\n", 60s)) << cli_->Output() << log();
  for (const char* address : kNamedServerAddresses) {
    EXPECT_THAT(ExactRoutes(client(), address), HasSubstr(hostRoute(address)));
  }
  EXPECT_EQ(RouteDevice(client(), kServicesAddress), kAdapter);
  EXPECT_EQ(RouteDevice(client(), kNameServerAddress), kAdapter);
  RunResult hello = Curl(client(), {site_->URL("/hello")});
  EXPECT_EQ(hello.output, "hello from the server namespace\n");
  RunResult dig = Dig(client());
  EXPECT_EQ(dig.output, std::string(kAnsweredAddress) + "\n");
  EXPECT_EQ(ParallelHellos(*site_, 50), 50u);
  EXPECT_GT(AdapterReceivedBytes(client()), 0u);

  ASSERT_EQ(kill(cli_->pid(), SIGINT), 0);
  EXPECT_EQ(cli_->Wait(), 0) << log();
  EXPECT_THAT(log(), HasSubstr("[Routing] Configuring routes for Server: ss.korvel.test, TUN: "
                               "10.0.85.2...\n"));
  EXPECT_THAT(log(), HasSubstr("[Routing] Server ss.korvel.test resolves to 198.18.3."));

  // A name nobody answers fails before any route is added.
  EXPECT_EQ(failedConnect(site_->Key("nosuch.korvel.test:8388")), 1);
  EXPECT_THAT(log(), HasSubstr("korvel-cli: failed to setup routes: lookup nosuch.korvel.test: "));
  EXPECT_FALSE(AdapterExists(client()));
  EXPECT_EQ(RouteDevice(client(), kServicesAddress), "veth-c");
}

TEST_F(TunnelCliTest, ASocksProxyInFrontOfShadowsocksGetsTheRouteAndCarriesTcpAndUdp) {
  ExpectTools({"danted"});
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(site_->Start({}));
  ASSERT_TRUE(site_->AddRoutedAddress(kProxyAddress));
  ASSERT_TRUE(site_->StartDanted(kProxyAddress, 1080));

  startCli(std::string("socks5://") + kProxyAddress + ":1080|" + site_->Key());
  ASSERT_TRUE(cli_->WaitForOutput("connected\n", 60s)) << cli_->Output() << log();
  EXPECT_THAT(ExactRoutes(client(), kProxyAddress), HasSubstr(hostRoute(kProxyAddress)));
  // The Shadowsocks server is reached through the proxy only: no route of its own.
  EXPECT_EQ(ExactRoutes(client(), kServerAddress), "");
  EXPECT_EQ(RouteDevice(client(), kServicesAddress), kAdapter);

  RunResult hello = Curl(client(), {site_->URL("/hello")});
  EXPECT_EQ(hello.output, "hello from the server namespace\n");
  RunResult dig = Dig(client());  // Shadowsocks datagrams through the proxy's UDP relay
  EXPECT_EQ(dig.output, std::string(kAnsweredAddress) + "\n");
  EXPECT_EQ(ParallelHellos(*site_, 50), 50u);

  ASSERT_EQ(kill(cli_->pid(), SIGINT), 0);
  EXPECT_EQ(cli_->Wait(), 0) << log();
  EXPECT_THAT(log(), HasSubstr("[Routing] Configuring routes for Server: 198.18.3.2, TUN: "
                               "10.0.85.2...\n"));
  EXPECT_THAT(log(), Not(HasSubstr(kPassword)));
}

// ---- leak probes: what the client's physical interface carries ----

// TCP (an HTTP request) and DNS over UDP to the services, over IPv4 and, when
// the site has it, over IPv6.
void targetTraffic(const ServerSite& site, bool ipv6) {
  EXPECT_EQ(Curl(site.client(), {site.URL("/hello")}).output, "hello from the server namespace\n");
  EXPECT_EQ(Dig(site.client()).output, std::string(kAnsweredAddress) + "\n");
  if (!ipv6) return;
  EXPECT_EQ(Curl(site.client(), {site.URL6("/hello")}).output, "hello from the server namespace\n");
  EXPECT_EQ(Dig6(site.client()).output, std::string(kAnsweredAddress6) + "\n");
}

// The capture sees the target traffic in the clear before the tunnel (so the
// probe can fail), and nothing but the Shadowsocks server's traffic while
// connected, with the same traffic flowing.
void probeLeaks(ServerSite& site, bool ipv6, const std::function<bool()>& connect) {
  std::vector<std::string> services = {kServicesAddress};
  if (ipv6) services.push_back(kServicesAddress6);

  Capture before(site.client());
  ASSERT_TRUE(before.Start());
  targetTraffic(site, ipv6);
  std::vector<std::string> clear = before.Stop();
  for (const std::string& address : services) {
    SCOPED_TRACE(address);
    // An address in a tcpdump line: a.b.c.d.PORT, or v6addr.PORT.
    EXPECT_THAT(Leaks(clear), Contains(HasSubstr("> " + address + ".8080: ")));
    EXPECT_THAT(Leaks(clear), Contains(HasSubstr("> " + address + ".53: ")));
  }

  ASSERT_TRUE(connect());
  for (const std::string& address : services) {
    EXPECT_EQ(RouteDevice(site.client(), address), kAdapter) << address;
  }
  Capture during(site.client());
  ASSERT_TRUE(during.Start());
  uint64_t carried = AdapterReceivedBytes(site.client());
  targetTraffic(site, ipv6);
  std::vector<std::string> tunnelled = during.Stop();
  EXPECT_THAT(Leaks(tunnelled), IsEmpty());
  for (const std::string& address : services) EXPECT_THAT(PacketsOf(tunnelled, address), IsEmpty());
  // The same traffic went through the tunnel: Shadowsocks streams and datagrams.
  std::string to_server = std::string("> ") + kServerAddress + ".8388: ";
  EXPECT_THAT(tunnelled, Contains(HasSubstr(to_server + "Flags [S]")));
  EXPECT_THAT(tunnelled, Contains(HasSubstr(to_server + "UDP")));
  EXPECT_GT(AdapterReceivedBytes(site.client()), carried);
}

TEST_F(TunnelCliTest, LeakProbeOnlyShadowsocksLeavesThePhysicalInterface) {
  ExpectTools({"tcpdump"});
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(site_->Start({}));
  probeLeaks(*site_, false, [&] {
    startCli(site_->Key());
    return cli_->WaitForOutput("connected\n", 60s);
  });
  ASSERT_EQ(kill(cli_->pid(), SIGINT), 0);
  EXPECT_EQ(cli_->Wait(), 0) << log();
}

TEST_F(TunnelCliTest, LeakProbeWithIPv6OnlyShadowsocksLeavesThePhysicalInterface) {
  ExpectTools({"tcpdump"});
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(site_->Start({.ipv6 = true}));
  probeLeaks(*site_, true, [&] {
    startCli(site_->Key());
    return cli_->WaitForOutput("connected\n", 60s);
  });
  ASSERT_EQ(kill(cli_->pid(), SIGINT), 0);
  EXPECT_EQ(cli_->Wait(), 0) << log();
  EXPECT_THAT(log(), Not(HasSubstr("the tunnel carries IPv4 only")));
}

// The adapter and its routes, IPv4 and IPv6, go with the process, however it
// ends; only the server's host route stays for the next connection.
TEST_F(TunnelCliTest, LeakProbeRoutesAreAsBeforeAfterCtrlCAndAfterSigkill) {
  ASSERT_TRUE(site_->Start({.ipv6 = true}));
  std::vector<std::string> before4 = Routes(client(), "-4");
  std::vector<std::string> before6 = Routes(client(), "-6");
  std::vector<std::string> after4 = before4;
  after4.push_back(hostRoute(kServerAddress));
  std::sort(after4.begin(), after4.end());

  for (int signal : {SIGINT, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal));
    startCli(site_->Key());
    ASSERT_TRUE(cli_->WaitForOutput("connected\n", 60s)) << cli_->Output() << log();
    EXPECT_THAT(Routes(client(), "-6"), Contains(HasSubstr("::/1 dev KorvelVPN metric 1")));
    EXPECT_THAT(Routes(client(), "-6"), Contains(HasSubstr("8000::/1 dev KorvelVPN metric 1")));
    EXPECT_EQ(RouteDevice(client(), kServicesAddress6), kAdapter);

    ASSERT_EQ(kill(cli_->pid(), signal), 0);
    EXPECT_EQ(cli_->Wait(), signal == SIGINT ? 0 : -1) << log();
    EXPECT_FALSE(AdapterExists(client()));
    EXPECT_EQ(Routes(client(), "-4"), after4);
    EXPECT_EQ(Routes(client(), "-6"), before6);
    EXPECT_EQ(RouteDevice(client(), kServicesAddress6), "veth-c");
  }
}

}  // namespace
}  // namespace korvel::tunnel::testing
