// The resolvers and the do53 element against real DNS servers on loopback:
// unbound (authoritative for a test zone, never asking out) and dnsmasq.
#include <gtest/gtest.h>

#include <algorithm>

#include "configurl/do53_element.h"
#include "dns/errors.h"
#include "dns/resolve_ip.h"
#include "dns/tcp_resolver.h"
#include "dns/udp_resolver.h"
#include "tests/dns/dns_peers.h"
#include "transport/direct.h"

namespace korvel::dns {
namespace {

// These two dialers are shared by every resolver in the tests below; the server's address is given
// to each resolver instead.
const auto kUdp = std::make_shared<transport::UDPDialer>();
const auto kTcp = std::make_shared<transport::TCPDialer>();

// Kept apart from lookup() because the test with a hundred addresses needs them as a list it can
// sort.
std::vector<std::string> texts(const std::vector<IpAddress>& ips) {
  std::vector<std::string> out;
  for (const IpAddress& ip : ips) out.push_back(ip.String());
  return out;
}

// "a, b" for addresses, or the error's text.
std::string lookup(Resolver& resolver, uint16_t type, std::string_view host) {
  Result<std::vector<IpAddress>> ips = resolveIP(Context::Background(), resolver, type, host);
  if (!ips) return ips.error().Message();
  std::string out;
  for (const std::string& ip : texts(*ips)) out += (out.empty() ? "" : ", ") + ip;
  return out;
}

ResolverPtr do53Resolver(const std::string& address) {
  Result<configurl::ElementURL> url = configurl::ParseElementURL("do53:address=" + address);
  Result<ResolverPtr> resolver = configurl::newDO53Resolver(kTcp, kUdp, *url);
  if (!resolver) ADD_FAILURE() << resolver.error().Message();
  return *resolver;
}

TEST(RealDnsServers, UnboundAnswersOverUdpTcpAndDo53) {
  Result<testing::RunningUnbound> unbound = testing::StartUnbound();
  ASSERT_TRUE(unbound) << unbound.error().Message();
  // The want text is what lookup() returns, so "" stands for success without addresses. The
  // mixed-case host with a trailing dot must find the same record as the plain spelling.
  struct Case {
    uint16_t type;
    std::string host, want;
  } cases[] = {
      {kTypeA, "web.korvel.test", "127.0.0.1"},
      {kTypeAAAA, "web.korvel.test", "::1"},
      {kTypeAAAA, "V6.Korvel.Test.", "2001:db8::1"},
      {kTypeA, "v6.korvel.test", "192.0.2.1"},
      {kTypeA, "ss.korvel.test", "127.0.0.1"},
      {kTypeAAAA, "ss.korvel.test", ""},  // the name exists, no AAAA: empty, no error
      {kTypeA, "cname.korvel.test", ""},  // only the CNAME on the way
      {kTypeA, "missing.korvel.test", "got RCodeNameError (3)"},
  };
  // The same eight cases run through all three resolvers, 24 lookups in all, so a difference
  // between the transports shows up as a failure of one name only.
  struct Named {
    std::string name;
    ResolverPtr resolver;
  } resolvers[] = {
      {"udp", NewUDPResolver(kUdp, unbound->Address())},
      {"tcp", NewTCPResolver(kTcp, unbound->Address())},
      {"do53", do53Resolver(unbound->Address())},
  };
  for (const Named& r : resolvers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(r.name + " " + c.host + " type " + std::to_string(c.type));
      // EXPECT rather than ASSERT, so one wrong answer does not hide the results of the remaining
      // lookups.
      EXPECT_EQ(lookup(*r.resolver, c.type, c.host), c.want) << unbound->process.Log();
    }
  }
}

TEST(RealDnsServers, AnswerTooLargeForUdpIsAskedAgainOverTcp) {
  Result<testing::RunningUnbound> unbound = testing::StartUnbound();
  ASSERT_TRUE(unbound) << unbound.error().Message();
  // The plain UDP resolver does not retry: it returns the cut-short message as a success, with the
  // truncation flag set, and leaves the next step to its caller.
  Result<Message> over_udp =
      NewUDPResolver(kUdp, unbound->Address())
          ->Query(Context::Background(), *NewQuestion("big.korvel.test", kTypeA));
  ASSERT_TRUE(over_udp) << over_udp.error().Message();
  EXPECT_TRUE(over_udp->header.Truncated);
  EXPECT_LT(over_udp->Answers.size(), 100u);

  // The same question through the do53 element, which sees the flag and asks again over TCP, so
  // the full set arrives.
  Result<std::vector<IpAddress>> ips = resolveIP(
      Context::Background(), *do53Resolver(unbound->Address()), kTypeA, "big.korvel.test");
  ASSERT_TRUE(ips) << ips.error().Message();
  std::vector<std::string> got = texts(*ips);
  ASSERT_EQ(got.size(), 100u);
  // binary_search needs sorted input, and the order in which the server returns the records is not
  // relied on. Sorting as text is enough, since the searches compare text too.
  std::sort(got.begin(), got.end());
  EXPECT_TRUE(std::binary_search(got.begin(), got.end(), "198.18.1.1"));
  EXPECT_TRUE(std::binary_search(got.begin(), got.end(), "198.18.1.100"));
}

// dnsmasq is a second, independent implementation, so the do53 element is not checked against
// unbound's behaviour alone.
TEST(RealDnsServers, DnsmasqAnswersAAndAAAA) {
  Result<testing::RunningDnsmasq> dnsmasq = testing::StartDnsmasq();
  ASSERT_TRUE(dnsmasq) << dnsmasq.error().Message();
  ResolverPtr resolver = do53Resolver(dnsmasq->Address());
  EXPECT_EQ(lookup(*resolver, kTypeA, "web.korvel.test"), "127.0.0.1") << dnsmasq->process.Log();
  EXPECT_EQ(lookup(*resolver, kTypeAAAA, "web.korvel.test"), "::1");
}

TEST(RealDnsServers, StoppedServerFailsWithTheStageOfTheFailure) {
  // The port is never given to a server, which stands in for one that has stopped.
  Result<uint16_t> port = testing::FreeLoopbackPort();
  ASSERT_TRUE(port);
  // Nothing listens: the UDP query learns it from the ICMP error at its read,
  // the TCP query at its connect.
  const std::string address = "127.0.0.1:" + std::to_string(*port);
  Result<Message> udp = NewUDPResolver(kUdp, address)
                            ->Query(Context::Background(), *NewQuestion("web.korvel.test", kTypeA));
  ASSERT_FALSE(udp);
  // Either stage is accepted, because the pending ICMP error is reported by whichever socket call
  // comes next.
  EXPECT_TRUE(udp.error().Is(kErrReceive) || udp.error().Is(kErrSend)) << udp.error().Message();
  Result<Message> tcp = NewTCPResolver(kTcp, address)
                            ->Query(Context::Background(), *NewQuestion("web.korvel.test", kTypeA));
  ASSERT_FALSE(tcp);
  // TCP learns of the refusal while connecting, before any query is sent, so only the dial stage
  // is right here.
  EXPECT_TRUE(tcp.error().Is(kErrDial)) << tcp.error().Message();
}

}  // namespace
}  // namespace korvel::dns
