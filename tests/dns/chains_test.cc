// do53 and override in chains with a real ss-server: the DNS queries travel
// through Shadowsocks, a Shadowsocks server is found by its host name, and
// override rewrites the server's address on the stream and the packet side.
#include <gtest/gtest.h>

#include <algorithm>

#include "configurl/default_providers.h"
#include "configurl/do53_element.h"
#include "dns/resolve_ip.h"
#include "tests/dns/dns_peers.h"
#include "tests/support/peer_local_servers.h"
#include "tests/support/peer_servers.h"
#include "transport/make_net_addr.h"

namespace korvel {
namespace {

using testing::RunningPeer;

using testing::FetchPage;
using testing::HttpPageServer;
using testing::kTestPage;

std::string ssKey(const std::string& host_port) { return testing::SsKey("chain-pw", host_port); }

TEST(DnsChains, Do53OverShadowsocksResolvesAndDialsThroughIt) {
  Result<RunningPeer> ss = testing::StartVerboseSsServer("chacha20-ietf-poly1305", "chain-pw");
  ASSERT_TRUE(ss) << ss.error().Message();
  Result<testing::RunningUnbound> unbound = testing::StartUnbound();
  ASSERT_TRUE(unbound) << unbound.error().Message();
  testing::LoopbackTcpServer http(HttpPageServer);

  const std::string chain = ssKey(ss->Address()) + "|do53:address=" + unbound->Address();
  EXPECT_EQ(FetchPage(chain, "page.korvel.test:" + std::to_string(http.Port())), kTestPage);

  // The answer too large for UDP comes over TCP, through Shadowsocks as well.
  auto providers = configurl::NewDefaultProviders();
  auto config = configurl::ParseConfig(chain);
  ASSERT_TRUE(config);
  auto element = configurl::BuildDO53Element(*providers, Context::Background(), **config);
  ASSERT_TRUE(element) << element.error().Message();
  auto ips =
      dns::resolveIP(Context::Background(), *element->Resolver, dns::kTypeA, "big.korvel.test");
  ASSERT_TRUE(ips) << ips.error().Message();
  EXPECT_EQ(ips->size(), 100u);

  // ss-server relayed the queries: its UDP relay and its TCP relay reached unbound.
  const std::string log = ss->process.Log();
  const std::string dns_server = "127.0.0.1:" + std::to_string(unbound->port);
  EXPECT_NE(log.find("[udp] cache miss: " + dns_server), std::string::npos) << log;
  EXPECT_NE(log.find("connect to " + dns_server), std::string::npos) << log;
}

TEST(DnsChains, Do53BeneathShadowsocksFindsTheServerByName) {
  Result<RunningPeer> ss = testing::StartSsServer("chacha20-ietf-poly1305", "chain-pw");
  ASSERT_TRUE(ss) << ss.error().Message();
  Result<testing::RunningUnbound> unbound = testing::StartUnbound();
  ASSERT_TRUE(unbound) << unbound.error().Message();
  testing::LoopbackTcpServer http(HttpPageServer);

  const std::string chain = "do53:address=" + unbound->Address() + "|" +
                            ssKey("ss.korvel.test:" + std::to_string(ss->port));
  EXPECT_EQ(FetchPage(chain, http.Address()), kTestPage);
  EXPECT_EQ(FetchPage("do53:address=" + unbound->Address() + "|" +
                          ssKey("missing.korvel.test:" + std::to_string(ss->port)),
                      http.Address()),
            "dial: got RCodeNameError (3)\ngot RCodeNameError (3)");
}

TEST(DnsChains, OverrideBeneathShadowsocksOnBothSides) {
  Result<RunningPeer> ss = testing::StartSsServer("chacha20-ietf-poly1305", "chain-pw");
  ASSERT_TRUE(ss) << ss.error().Message();
  testing::LoopbackTcpServer http(HttpPageServer);
  testing::LoopbackUdpEcho echo;

  // The element names a server that does not exist; override sends it to ss-server.
  const std::string chain =
      "override:host=127.0.0.1&port=" + std::to_string(ss->port) + "|" + ssKey("ss.invalid:9");
  EXPECT_EQ(FetchPage(chain, http.Address()), kTestPage);

  auto providers = configurl::NewDefaultProviders();
  auto listener = providers->NewPacketListener(Context::Background(), chain);
  ASSERT_TRUE(listener) << listener.error().Message();
  auto socket = (*listener)->ListenPacket(Context::Background());
  ASSERT_TRUE(socket) << socket.error().Message();
  auto destination = transport::MakeNetAddr("udp", echo.Address());
  ASSERT_TRUE(destination);
  ASSERT_FALSE((*socket)->WriteTo(AsBytes("ping"), *destination).err);
  (*socket)->SetReadDeadline(Clock::now() + std::chrono::seconds(10));
  uint8_t buf[100];
  transport::PacketReadResult r = (*socket)->ReadFrom(buf);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(std::string(buf, buf + r.n), "echo:ping");
  (*socket)->Close();
}

}  // namespace
}  // namespace korvel
