// korvel-cli connect end to end: the real adapter, address and routes in a
// client namespace, Shadowsocks to ss-server in a server namespace, and curl
// and dig on the client side going through the tunnel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/base64.h"
#include "tunnel_site.h"

namespace korvel::tunnel::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr size_t kBigFileBytes = 50u << 20;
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

}  // namespace
}  // namespace korvel::tunnel::testing
