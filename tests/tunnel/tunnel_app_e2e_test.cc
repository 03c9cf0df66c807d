// The App's own operations bring the tunnel up and down: this test process
// moves into a network namespace of its own first, which then plays the
// client, so the adapter, its routes and every App call stay inside it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "app/app.h"
#include "app/operations.h"
#include "base/logger.h"
#include "tests/support/backend_process.h"
#include "tests/support/temp_dir.h"
#include "tests/tun/fresh_network_namespace.h"
#include "tunnel_site.h"

namespace korvel::tunnel::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Set by main before any test runs.
bool g_root = false;
Error g_namespace_error;

// This process's namespace is the client's: commands run as they are.
std::vector<std::string> here(const std::vector<std::string>& argv) { return argv; }

class TunnelAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_root) GTEST_SKIP() << "network namespaces need root";
    ASSERT_FALSE(g_namespace_error) << g_namespace_error.Message();
    ExpectTools({"ip", "ss-server", "dnsmasq", "curl", "dig", "sha256sum"});
  }

  // korvel-backend on loopback, offering one server: the site's ss-server.
  void startBackend(const ServerSite& site) {
    std::ofstream(backend_dir_.path() / "servers.json")
        << R"([{"id":"test-1","country":"Testland","flag":"T","city":"Ns","config":")" << site.Key()
        << R"("}])";
    auto backend = korvel::testing::BackendProcess::Start(
        {KORVEL_BACKEND_BIN, (backend_dir_.path() / "backend.db").string(),
         (backend_dir_.path() / "servers.json").string()});
    ASSERT_TRUE(backend.ok()) << backend.error().Message();
    backend_ = std::move(*backend);
    std::filesystem::create_directories(config_home_.path() / "KorvelVPN");
    std::ofstream(config_home_.path() / "KorvelVPN" / "config.json")
        << R"({"backend_url": ")" << backend_->BaseURL() << R"("})";
  }

  // The page's view of the hello page and the DNS answer through the tunnel.
  void expectTrafficFlows(const ServerSite& site) {
    EXPECT_EQ(RouteDevice(here, kServicesAddress), kAdapter);
    RunResult hello = Curl(here, {site.URL("/hello")});
    EXPECT_EQ(hello.output, "hello from the server namespace\n");
    RunResult dig = Dig(here);
    EXPECT_EQ(dig.output, std::string(kAnsweredAddress) + "\n");
  }

  korvel::testing::TempDir config_home_;
  korvel::testing::TempDir backend_dir_;
  korvel::testing::ScopedEnv xdg_{"XDG_CONFIG_HOME", config_home_.path().string()};
  std::unique_ptr<korvel::testing::BackendProcess> backend_;
};

TEST_F(TunnelAppTest, SignInPickAServerConnectDisconnectReconnectAndLogOut) {
  ServerSite site(here);
  ASSERT_TRUE(site.Start({}));
  startBackend(site);
  if (HasFatalFailure()) return;

  LogCapture log;
  app::App app;
  app.startup();
  app::OperationTable table(app);
  ASSERT_TRUE(table.Call("Register", Json::array({"tunnel@korvel.test", "Tunnel-Pw-1"})).ok());
  auto servers = table.Call("GetServers", Json::array());
  ASSERT_TRUE(servers.ok());
  ASSERT_EQ(servers->size(), 1u);
  std::string config = (*servers)[0]["config"];
  std::string id = (*servers)[0]["id"];

  ASSERT_TRUE(table.Call("Connect", Json::array({config, id})).ok());
  EXPECT_EQ(*table.Call("IsConnected", Json::array()), true);
  expectTrafficFlows(site);
  EXPECT_EQ(table.Call("Connect", Json::array({config, id})).error().Message(),
            "already connected");

  ASSERT_TRUE(table.Call("Disconnect", Json::array()).ok());
  EXPECT_EQ(*table.Call("IsConnected", Json::array()), false);
  EXPECT_FALSE(AdapterExists(here));
  EXPECT_EQ(RouteDevice(here, kServicesAddress), "veth-c");

  ASSERT_TRUE(table.Call("Connect", Json::array({config, id})).ok());
  expectTrafficFlows(site);

  ASSERT_TRUE(table.Call("Logout", Json::array()).ok());
  EXPECT_EQ(*table.Call("IsConnected", Json::array()), false);
  EXPECT_FALSE(AdapterExists(here));
  EXPECT_TRUE(table.Call("GetCurrentUser", Json::array())->is_null());
  EXPECT_EQ(table.Call("Connect", Json::array({config, id})).error().Message(),
            "please login first");
  app.shutdown();

  auto messages = log.Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "[VPN] Connecting with config: ss://REDACTED@198.18.1.2:8388"),
            2);
  std::string all;
  for (const std::string& m : messages) all += m + "\n";
  EXPECT_THAT(all, Not(HasSubstr(kPassword)));
  // This namespace has IPv6 switched off: the adapter takes no IPv6, and the
  // tunnel comes up for IPv4 all the same.
  EXPECT_THAT(all, HasSubstr("[Routing] No IPv6 default route: the tunnel carries IPv4 only\n"));
}

TEST_F(TunnelAppTest, ShutdownWhileConnectedRemovesTheAdapter) {
  ServerSite site(here);
  ASSERT_TRUE(site.Start({}));
  startBackend(site);
  if (HasFatalFailure()) return;

  app::App app;
  app.startup();
  ASSERT_TRUE(app.Register("shutdown@korvel.test", "Tunnel-Pw-1").ok());
  ASSERT_FALSE(app.Connect(site.Key(), "test-1"));
  EXPECT_TRUE(AdapterExists(here));
  app.shutdown();
  EXPECT_FALSE(app.IsConnected());
  EXPECT_FALSE(AdapterExists(here));
}

}  // namespace
}  // namespace korvel::tunnel::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using korvel::tunnel::testing::g_namespace_error;
  using korvel::tunnel::testing::g_root;
  g_root = ::geteuid() == 0;
  if (g_root) {
    g_namespace_error = korvel::testing::EnterFreshNetworkNamespace("korvel-tunnel-app-" +
                                                                    std::to_string(::getpid()));
  }
  return RUN_ALL_TESTS();
}
