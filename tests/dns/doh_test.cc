// DNS over HTTPS against unbound's DoH service (HTTP/2) and a small HTTP/1.1-only
// server, with a test CA that the system's roots are pointed at (SSL_CERT_FILE);
// directly, through ss-server, and with korvel-cli resolve.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "configurl/default_providers.h"
#include "dns/errors.h"
#include "dns/https_resolver.h"
#include "dns/resolve_ip.h"
#include "platform/process_runner.h"
#include "tests/dns/dns_peers.h"
#include "tests/support/peer_local_servers.h"
#include "transport/direct.h"
#include "transport/func_dialer.h"

namespace korvel::dns {
namespace {

// One certificate directory is shared by the whole suite, while each test starts an unbound of its
// own with fresh ports, log and connections.
class DohTest : public ::testing::Test {
 protected:
  // The system's roots are read once per process, so one CA serves every test.
  static void SetUpTestSuite() {
    Result<std::string> dir = testing::MakeTestCertificates();
    ASSERT_TRUE(dir) << dir.error().Message();
    cert_dir_ = new std::string(*dir);
    // Has to be set before the first TLS connection of the process, because roots that are already
    // loaded would not include this CA. Running it in the suite's setup puts it ahead of every
    // test body here.
    setenv("SSL_CERT_FILE", (*dir + "/ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*cert_dir_);
    delete cert_dir_;
  }

  // Hands over the certificate directory, which is what makes unbound open its HTTPS port as well
  // as the plain DNS one.
  void SetUp() override {
    Result<testing::RunningUnbound> unbound = testing::StartUnbound(*cert_dir_);
    ASSERT_TRUE(unbound) << unbound.error().Message();
    unbound_.emplace(std::move(*unbound));
  }

  // The host is the name in the leaf certificate, not an address to connect to. Tests pass the
  // loopback address to the resolver separately, so this name needs no lookup.
  std::string url(std::string_view path = "/dns-query") const {
    return "https://doh.korvel.test:" + std::to_string(unbound_->doh_port) + std::string(path);
  }

  static std::string* cert_dir_;
  // Optional because the server exists only once SetUp has started it.
  std::optional<testing::RunningUnbound> unbound_;
};

std::string* DohTest::cert_dir_ = nullptr;

// The direct TCP dialer, counting its dials.
std::shared_ptr<transport::StreamDialer> countingDialer(std::atomic<int>& dials) {
  // Holds a reference to the counter, so the counter must outlive the dialer and any resolver
  // using it. Tests declare it before the resolver for that reason.
  return std::make_shared<transport::FuncStreamDialer>(
      [&dials](const Context& ctx, std::string_view address) {
        // Counted before the attempt, so a failed dial counts too.
        ++dials;
        return transport::TCPDialer().DialStream(ctx, address);
      });
}

// Gives one string to compare: addresses joined by ", ", or the error's text. An empty string
// means that the lookup succeeded but found no address.
std::string addresses(Resolver& resolver, uint16_t type, std::string_view host) {
  Result<std::vector<IpAddress>> ips = resolveIP(Context::Background(), resolver, type, host);
  if (!ips) return ips.error().Message();
  std::string out;
  for (const IpAddress& ip : *ips) out += (out.empty() ? "" : ", ") + ip.String();
  return out;
}

TEST_F(DohTest, AnswersOverHTTP2ReusingOneConnection) {
  std::atomic<int> dials{0};
  // Uses the lower-case factory because its result offers Client(), whose connection counts are
  // checked below.
  auto resolver = newHTTPSResolver(countingDialer(dials), unbound_->DohAddress(), url());
  // Queries that start together wait for the first connection and share it.
  auto concurrently = [&](int n, std::string_view host, size_t min_length) {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&] { ok += addresses(*resolver, kTypeA, host).size() >= min_length; });
    }
    for (auto& t : threads) t.join();
    return ok.load();
  };
  EXPECT_EQ(concurrently(4, "web.korvel.test", 9), 4);
  // Four threads started with no connection in place; a resolver that let each of them dial would
  // show up to 4 here.
  EXPECT_EQ(dials, 1);
  EXPECT_EQ(addresses(*resolver, kTypeA, "web.korvel.test"), "127.0.0.1")
      << unbound_->process.Log();
  EXPECT_EQ(addresses(*resolver, kTypeAAAA, "v6.korvel.test"), "2001:db8::1");
  // A name that does not exist is an error, while the next lookup, of a name that exists without
  // an A record, succeeds with nothing.
  EXPECT_EQ(addresses(*resolver, kTypeA, "missing.korvel.test"), "got RCodeNameError (3)");
  EXPECT_EQ(addresses(*resolver, kTypeA, "cname.korvel.test"), "");
  // Several at once share the connection as HTTP/2 streams.
  EXPECT_EQ(concurrently(8, "big.korvel.test", 100 * 11), 8);
  // Still the first connection, after sequential lookups, a failed one and eight parallel large
  // answers.
  EXPECT_EQ(dials, 1);
  EXPECT_EQ(resolver->Client().ConnectionsMade().HTTP2, 1u);
  EXPECT_EQ(resolver->Client().ConnectionsMade().HTTP1, 0u);
}

TEST_F(DohTest, ReportsStatusCertificateAndDialFailures) {
  auto tcp = std::make_shared<transport::TCPDialer>();
  // unbound serves DoH only at the configured "/dns-query" endpoint, so another path gets a 404.
  // The connection and TLS worked, hence a receive error that carries the status.
  Result<Message> answer =
      NewHTTPSResolver(tcp, unbound_->DohAddress(), url("/wrong-path"))
          ->Query(Context::Background(), *NewQuestion("web.korvel.test", kTypeA));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Is(kErrReceive));
  EXPECT_EQ(answer.error().Message(), "receive DNS message failed: got HTTP status 404");

  // The certificate is checked for the URL's host, not for where we connect.
  const std::string other_name =
      "https://other.korvel.test:" + std::to_string(unbound_->doh_port) + "/dns-query";
  answer = NewHTTPSResolver(tcp, unbound_->DohAddress(), other_name)
               ->Query(Context::Background(), *NewQuestion("web.korvel.test", kTypeA));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Is(kErrReceive));
  // rfind with position 0 tests for a prefix. The text after it comes from the TLS layer and is
  // left open, but is printed if the check fails.
  EXPECT_EQ(answer.error().Message().rfind(
                "receive DNS message failed: failed to get HTTP response: ", 0),
            0u)
      << answer.error().Message();

  // No server is started on this port, so the connection is refused.
  Result<uint16_t> closed = testing::FreeLoopbackPort();
  ASSERT_TRUE(closed);
  answer = NewHTTPSResolver(tcp, "127.0.0.1:" + std::to_string(*closed), url())
               ->Query(Context::Background(), *NewQuestion("web.korvel.test", kTypeA));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Is(kErrReceive));
  // The dial error is wrapped in the receive error, and both must remain recognizable to callers.
  EXPECT_TRUE(answer.error().Is(kErrDial));
  EXPECT_EQ(answer.error().Message().rfind("receive DNS message failed: failed to get HTTP "
                                           "response: dial DNS resolver failed: ",
                                           0),
            0u)
      << answer.error().Message();
}

TEST_F(DohTest, FallsBackToHTTP1AndKeepsTheConnection) {
  Result<uint16_t> port = testing::FreeLoopbackPort();
  ASSERT_TRUE(port);
  std::optional<testing::PeerProcess> server;
  // Also used for the restart: the old process is dropped first, because the new one listens on
  // the same port. A failing ASSERT inside a lambda only leaves the lambda, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test itself.
  auto startServer = [&] {
    server.reset();
    Result<testing::PeerProcess> started = testing::PeerProcess::Start(
        {"/usr/bin/python3", DOH_HTTP1_SERVER, std::to_string(*port), *cert_dir_ + "/leaf.pem",
         *cert_dir_ + "/leaf.key", std::to_string(unbound_->port)});
    ASSERT_TRUE(started) << started.error().Message();
    server.emplace(std::move(*started));
    // The wait returns an Error, which is false on success.
    ASSERT_FALSE(testing::WaitForTcpListener(*port, std::chrono::seconds(20))) << server->Log();
  };
  ASSERT_NO_FATAL_FAILURE(startServer());

  std::atomic<int> dials{0};
  const std::string address = "127.0.0.1:" + std::to_string(*port);
  const std::string query_url = "https://doh.korvel.test:" + std::to_string(*port);
  auto resolver = newHTTPSResolver(countingDialer(dials), address, query_url + "/dns-query");
  EXPECT_EQ(addresses(*resolver, kTypeA, "web.korvel.test"), "127.0.0.1") << server->Log();
  EXPECT_EQ(addresses(*resolver, kTypeAAAA, "v6.korvel.test"), "2001:db8::1");
  EXPECT_EQ(addresses(*resolver, kTypeA, "missing.korvel.test"), "got RCodeNameError (3)");
  // Three lookups, one of them answered with an error code, went over a single kept connection.
  EXPECT_EQ(dials, 1);
  EXPECT_EQ(resolver->Client().ConnectionsMade().HTTP1, 1u);
  EXPECT_EQ(resolver->Client().ConnectionsMade().HTTP2, 0u);

  // The server goes away and comes back: the kept connection is found closed at
  // the next query, which is sent again on a new connection.
  ASSERT_NO_FATAL_FAILURE(startServer());
  EXPECT_EQ(addresses(*resolver, kTypeA, "web.korvel.test"), "127.0.0.1") << server->Log();
  // One dial from before the restart and one after it. The lookup above still succeeded, so the
  // caller never sees the lost connection.
  EXPECT_EQ(dials, 2);
  EXPECT_EQ(resolver->Client().ConnectionsMade().HTTP1, 2u);

  Result<Message> answer =
      NewHTTPSResolver(std::make_shared<transport::TCPDialer>(), address, query_url + "/other")
          ->Query(Context::Background(), *NewQuestion("web.korvel.test", kTypeA));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().Message(), "receive DNS message failed: got HTTP status 404");
}

TEST_F(DohTest, DohElementOverShadowsocksDialsByName) {
  Result<testing::RunningPeer> ss =
      testing::StartVerboseSsServer("chacha20-ietf-poly1305", "doh-pw");
  ASSERT_TRUE(ss) << ss.error().Message();
  testing::LoopbackTcpServer http(testing::HttpPageServer);
  // Elements apply from left to right: the doh element is built on the Shadowsocks dialer, so both
  // its own connection and the dial to the page go through ss-server.
  const std::string chain = testing::SsKey("doh-pw", ss->Address()) +
                            "|doh:name=doh.korvel.test&address=" + unbound_->DohAddress();
  auto dialer = configurl::NewDefaultProviders()->NewStreamDialer(Context::Background(), chain);
  ASSERT_TRUE(dialer) << dialer.error().Message();
  // The second fetch is there to show that the DoH connection is reused; a single one could not
  // tell.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(testing::FetchPage(**dialer, "page.korvel.test:" + std::to_string(http.Port())),
              testing::kTestPage);
  }
  // The DNS-over-HTTPS connection itself went through ss-server, and the AAAA and
  // A lookups of both dials shared one.
  const std::string log = ss->process.Log();
  const std::string connect = "connect to " + unbound_->DohAddress();
  size_t first = log.find(connect);
  EXPECT_NE(first, std::string::npos) << log;
  // Searching from just past the first match finds any second connection. If there was no first
  // match, npos + 1 wraps to 0 and the search simply fails again, leaving the check above to
  // report it.
  EXPECT_EQ(log.find(connect, first + 1), std::string::npos) << log;
}

TEST_F(DohTest, KorvelCliResolvesOverDoh) {
  // The tool is a separate process, so the test CA is named in the environment passed to it.
  platform::CommandOutcome run = platform::SystemProcessRunner()->Run(
      {KORVEL_CLI,
       {"resolve", "--transport", "doh:name=doh.korvel.test&address=" + unbound_->DohAddress(),
        "web.korvel.test"},
       {{"SSL_CERT_FILE", *cert_dir_ + "/ca.pem"}}});
  EXPECT_FALSE(run.err) << run.err.Message() << "\n" << run.output;
  // Compares the whole output, IPv6 before IPv4, so any extra line would fail the test.
  EXPECT_EQ(run.output, "::1\n127.0.0.1\n");
}

}  // namespace
}  // namespace korvel::dns
