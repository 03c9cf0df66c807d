// The tunnel adapter on a real Linux TUN device, with real addresses and routes,
// inside a network namespace that this test process makes for itself.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "base/logger.h"
#include "base/task.h"
#include "network_packets.h"
#include "platform/process_runner.h"
#include "platform/tun/windows_tun.h"
#include "tests/tun/fresh_network_namespace.h"

namespace korvel::platform::tun {
namespace {

using namespace std::chrono_literals;
using korvel::network::testing::Ep;
using korvel::network::testing::ParsePacket;
using korvel::network::testing::UdpPacket;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Set by main before any test runs.
bool g_root = false;
Error g_namespace_error;

// The machine's side of the test network: an uplink with the old default
// gateway 198.18.0.1. Its peer end stays in the namespace; no packet has to
// cross it.
constexpr const char* kUplink = "uplink0";
constexpr const char* kGateway = "198.18.0.1";
// Outside the uplink's /24, so it is reached through the gateway and needs a route of its own once
// the tunnel takes the rest.
const ServerRoute kServer{.host = "198.19.7.7", .addresses = {*IpAddress::Parse("198.19.7.7")}};
constexpr const char* kTunAddress = "10.0.85.2";
constexpr const char* kTunAddress6 = "fd9e:a603:e72a::2";

CommandOutcome ip(std::vector<std::string> args) {
  return SystemProcessRunner()->Run(Command{.program = "ip", .args = std::move(args), .env = {}});
}

// A failed ASSERT leaves only this helper: the test is marked as failed, but the caller goes on.
// `args` is copied into the call because the message prints it afterwards.
void mustIp(std::vector<std::string> args) {
  CommandOutcome r = ip(args);
  ASSERT_FALSE(r.err) << "ip " << ::testing::PrintToString(args) << ": " << r.err.Message() << ": "
                      << r.output;
}

// Uses EXPECT because ASSERT cannot return a value. After a failure the caller gets whatever
// output there was.
std::string ipOutput(std::vector<std::string> args) {
  CommandOutcome r = ip(std::move(args));
  EXPECT_FALSE(r.err) << r.err.Message() << ": " << r.output;
  return r.output;
}

// Relies on ip failing for an unknown device, so another failure of ip also reads as "no such
// link".
bool linkExists(const std::string& name) { return !ip({"link", "show", "dev", name}).err; }

// The namespace starts with IPv6 off everywhere; this turns it on for one link.
void enableIPv6(const std::string& link) {
  std::ofstream(std::string("/proc/sys/net/ipv6/conf/") + link + "/disable_ipv6") << "0\n";
}

// Gives each test a fresh uplink with a default route and takes it away afterwards. Tests reach
// the device through `tun_`, which stays null until createTun succeeds.
class TunAdapterE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also skips the test body, but TearDown still runs and so asks g_root again
    // before touching any link.
    if (!g_root) GTEST_SKIP() << "needs root to make a network namespace";
    ASSERT_FALSE(g_namespace_error) << g_namespace_error.Message();
    // The two veth ends live and die together, so TearDown deletes only kUplink.
    mustIp({"link", "add", kUplink, "type", "veth", "peer", "name", "uplink1"});
    mustIp({"address", "add", "198.18.0.2/24", "dev", kUplink});
    mustIp({"link", "set", kUplink, "up"});
    mustIp({"link", "set", "uplink1", "up"});
    // Comes last: the kernel takes the gateway only once the uplink has its address and is up.
    mustIp({"route", "add", "default", "via", kGateway, "dev", kUplink});
  }

  void TearDown() override {
    if (!g_root) return;
    // A test may already have closed the device without resetting `tun_`, as
    // CloseWakesAWaitingRead does. This is then a second Close, and it is expected to succeed as
    // well.
    if (tun_) {
      EXPECT_FALSE(tun_->Close());
    }
    // Whatever a failed test left; deleting the uplink takes its routes along.
    (void)ip({"link", "delete", kUplink});
    (void)ip({"link", "delete", std::string(kAdapterName)});
  }

  void createTun() {
    auto tun = NewWindowsTUN();
    ASSERT_TRUE(tun.ok()) << tun.error().Message();
    tun_ = *tun;
  }

  void connectTun() {
    // Returns when createTun failed, so the null `tun_` is not used below. Callers wrap connectTun
    // in the same way.
    ASSERT_NO_FATAL_FAILURE(createTun());
    ASSERT_FALSE(tun_->Configure(kTunAddress));
    ASSERT_FALSE(tun_->SetupRoutes(kServer, kTunAddress, kTunAddress6));
  }

  // Reads packets until one satisfies `wanted`; fails after `timeout`, closing
  // the device to release the read.
  std::vector<uint8_t> readUntil(const std::function<bool(const std::vector<uint8_t>&)>& wanted,
                                 Duration timeout = 10s) {
    // The task below writes these by reference. They may be read, and this function may return,
    // only after `done` has fired.
    std::vector<uint8_t> found;
    Error read_error;
    Event done;
    Go([&] {
      std::vector<uint8_t> buf(32 * 1024);
      for (;;) {
        IoResult r = tun_->Read(buf);
        if (r.err) {
          read_error = r.err;
          break;
        }
        // Cut to the bytes read, so `wanted` sees one packet without the rest of the buffer.
        // Packets it turns down are dropped, and a later call will not see them.
        std::vector<uint8_t> packet(buf.begin(), buf.begin() + static_cast<long>(r.n));
        if (wanted(packet)) {
          found = std::move(packet);
          break;
        }
      }
      done.Fire();
    });
    auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
    // Wait gives an error when the time runs out first. Close then makes the pending Read fail,
    // which ends the task, and the second Wait can go without a limit.
    if (done.Wait(ctx)) {
      ADD_FAILURE() << "no such packet came out of the adapter";
      (void)tun_->Close();
      done.Wait(Context::Background());
    }
    // After a timeout this fails too, with the error that Close caused in the reader.
    EXPECT_FALSE(read_error) << read_error.Message();
    return found;
  }

  std::shared_ptr<WindowsTUN> tun_;
};

TEST_F(TunAdapterE2ETest, CreatesTheAdapterAndSetsItsAddressAndRoutes) {
  ASSERT_NO_FATAL_FAILURE(createTun());
  // The comma ties the match to the UP flag itself: LOWER_UP in the same list does not contain
  // ",UP".
  EXPECT_THAT(ipOutput({"-o", "link", "show", "dev", "KorvelVPN"}), HasSubstr(",UP"));

  ASSERT_FALSE(tun_->Configure(kTunAddress));
  // Configure is given a bare address, and the adapter ends up with a /24.
  EXPECT_THAT(ipOutput({"-4", "-o", "address", "show", "dev", "KorvelVPN"}),
              HasSubstr("inet 10.0.85.2/24"));

  ASSERT_FALSE(tun_->SetupRoutes(kServer, kTunAddress, kTunAddress6));
  std::string routes = ipOutput({"-4", "route", "show"});
  EXPECT_THAT(routes, HasSubstr("default via 198.18.0.1 dev uplink0"));
  EXPECT_THAT(routes, HasSubstr("0.0.0.0/1 dev KorvelVPN scope link metric 1"));
  EXPECT_THAT(routes, HasSubstr("128.0.0.0/1 dev KorvelVPN scope link metric 1"));
  EXPECT_THAT(routes, HasSubstr("198.19.7.7 via 198.18.0.1 dev uplink0 metric 1"));

  // Everything is there already: nothing is added or changed the second time.
  LogCapture log;
  EXPECT_FALSE(tun_->Configure(kTunAddress));
  EXPECT_FALSE(tun_->SetupRoutes(kServer, kTunAddress, kTunAddress6));
  // The whole listing is compared, so a duplicate or changed route shows as well as a lost one.
  EXPECT_EQ(ipOutput({"-4", "route", "show"}), routes);
  EXPECT_THAT(log.Messages(),
              Contains("[Wintun] Success: IP 10.0.85.2 already present on attempt 1."));

  // Closing removes the adapter and its routes; the server's route stays.
  ASSERT_FALSE(tun_->Close());
  tun_.reset();
  EXPECT_FALSE(linkExists("KorvelVPN"));
  routes = ipOutput({"-4", "route", "show"});
  EXPECT_THAT(routes, Not(HasSubstr("KorvelVPN")));
  EXPECT_THAT(routes, HasSubstr("198.19.7.7 via 198.18.0.1 dev uplink0 metric 1"));
}

TEST_F(TunAdapterE2ETest, CarriesADatagramIntoTheAdapterAndItsAnswerBack) {
  ASSERT_NO_FATAL_FAILURE(connectTun());

  // An application's socket: its datagram to a far address is routed into the
  // adapter by the /1 routes.
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  // Closes the socket on every way out, as a failed ASSERT returns from the middle of the test.
  struct CloseSock {
    int fd;
    ~CloseSock() { ::close(fd); }
  } close_sock{sock};
  // Bounds the recv below: a lost answer fails the test after ten seconds instead of hanging it.
  timeval ten_seconds{10, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &ten_seconds, sizeof ten_seconds);
  sockaddr_in far{};
  far.sin_family = AF_INET;
  far.sin_port = htons(5353);
  ::inet_pton(AF_INET, "198.19.0.7", &far.sin_addr);
  // Connecting a UDP socket sends nothing. It picks the source address by the route and gives the
  // socket a local port, which getsockname then reads, and from then on only datagrams from this
  // far address are delivered.
  ASSERT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&far), sizeof far), 0);
  sockaddr_in local{};
  socklen_t local_len = sizeof local;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &local_len);
  uint16_t local_port = ntohs(local.sin_port);
  // Sent before anyone reads: the packet waits in the adapter's queue until readUntil fetches it.
  ASSERT_EQ(::send(sock, "hello", 5, 0), 5);

  std::vector<uint8_t> out = readUntil([](const std::vector<uint8_t>& p) {
    auto parsed = ParsePacket(p);
    // The adapter may carry other packets too, so the payload picks out ours.
    return parsed && parsed->protocol == 17 && parsed->payload == "hello";
  });
  auto parsed = ParsePacket(out);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->src, Ep(kTunAddress, local_port));
  EXPECT_EQ(parsed->dst, Ep("198.19.0.7", 5353));

  std::vector<uint8_t> answer =
      UdpPacket(Ep("198.19.0.7", 5353), Ep(kTunAddress, local_port), "world");
  IoResult w = tun_->Write(answer);
  ASSERT_FALSE(w.err) << w.err.Message();
  // The device takes a packet whole, so a shorter count would be a failure.
  EXPECT_EQ(w.n, answer.size());
  char got[16] = {};
  ASSERT_EQ(::recv(sock, got, sizeof got, 0), 5) << "the answer did not reach the socket";
  EXPECT_EQ(std::string(got, 5), "world");
}

TEST_F(TunAdapterE2ETest, CloseWakesAWaitingRead) {
  ASSERT_NO_FATAL_FAILURE(createTun());
  Error read_error;
  Event done;
  Go([&] {
    std::vector<uint8_t> buf(32 * 1024);
    // Packets sent by the system may arrive first, so only an error ends the loop.
    for (;;) {
      IoResult r = tun_->Read(buf);
      if (r.err) {
        read_error = r.err;
        break;
      }
    }
    done.Fire();
  });
  // The task may be waiting in Read by now or may not have reached it yet. In both orders the read
  // has to end with kDeviceClosed.
  ASSERT_FALSE(tun_->Close());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  ASSERT_FALSE(done.Wait(ctx)) << "Close did not wake the read";
  EXPECT_TRUE(read_error.Is(kDeviceClosed)) << read_error.Message();
  EXPECT_FALSE(linkExists("KorvelVPN"));
}

TEST_F(TunAdapterE2ETest, EveryServerAddressGetsAHostRouteThroughTheDefaultOfItsFamily) {
  // Addresses of both families, with the IPv6 one in the middle, so skipping it must not stop the
  // IPv4 address that follows.
  const ServerRoute server{
      .host = "vpn.example.test",
      .addresses = {*IpAddress::Parse("198.19.7.8"), *IpAddress::Parse("2001:db8::8"),
                    *IpAddress::Parse("198.19.7.9")}};
  ASSERT_NO_FATAL_FAILURE(createTun());
  ASSERT_FALSE(tun_->Configure(kTunAddress));
  {
    // Captures only the messages of this first call, made while there is no IPv6 default route.
    LogCapture log;
    ASSERT_FALSE(tun_->SetupRoutes(server, kTunAddress, kTunAddress6));
    EXPECT_THAT(log.Messages(),
                Contains("[Routing] No IPv6 default route: skipping the route to 2001:db8::8"));
  }
  std::string routes = ipOutput({"-4", "route", "show"});
  EXPECT_THAT(routes, HasSubstr("198.19.7.8 via 198.18.0.1 dev uplink0 metric 1"));
  EXPECT_THAT(routes, HasSubstr("198.19.7.9 via 198.18.0.1 dev uplink0 metric 1"));

  // The uplink gets IPv6 and a default route, and so does the adapter, which
  // then must carry IPv6 too.
  enableIPv6(kUplink);
  enableIPv6(std::string(kAdapterName));
  // The gateway is a link-local address, which means something only together with a link, so `dev`
  // is needed. Nothing has to answer there for the route to exist.
  mustIp({"-6", "route", "add", "default", "via", "fe80::1", "dev", kUplink});
  ASSERT_FALSE(tun_->SetupRoutes(server, kTunAddress, kTunAddress6));
  EXPECT_THAT(ipOutput({"-6", "route", "show"}),
              HasSubstr("2001:db8::8 via fe80::1 dev uplink0 metric 1"));
  // The second call added the missing IPv6 route and left the IPv4 routes from the first one as
  // they were.
  EXPECT_EQ(ipOutput({"-4", "route", "show"}), routes);
}

TEST_F(TunAdapterE2ETest, IPv6GoesIntoTheAdapterAndAnAdapterWithoutIPv6FailsWhereIPv6CanLeave) {
  ASSERT_NO_FATAL_FAILURE(createTun());
  ASSERT_FALSE(tun_->Configure(kTunAddress));
  {
    // No IPv6 anywhere: the adapter gets none, and the routes succeed.
    LogCapture log;
    // Succeeds although the adapter has no IPv6: without an IPv6 default route no such traffic
    // could pass beside the tunnel.
    ASSERT_FALSE(tun_->SetupRoutes(kServer, kTunAddress, kTunAddress6));
    EXPECT_THAT(log.Messages(),
                Contains("[Routing] No IPv6 default route: the tunnel carries IPv4 only"));
  }

  // The machine gets IPv6 out of the uplink while the adapter has none: IPv6
  // would leave beside the tunnel, so the routes fail.
  enableIPv6(kUplink);
  mustIp({"-6", "route", "add", "default", "via", "fe80::1", "dev", kUplink});
  Error err = tun_->SetupRoutes(kServer, kTunAddress, kTunAddress6);
  // Matches the beginning only, leaving the exit status and the output after it open.
  EXPECT_THAT(err.Message(), ::testing::StartsWith("failed to setup routes: exit status "));
  // "::/1" is also the end of "8000::/1", so this one check rules out both halves.
  EXPECT_THAT(ipOutput({"-6", "route", "show"}), Not(HasSubstr("::/1")));

  // Turning IPv6 on for the adapter is the only change before the retry, so it alone makes the
  // same call succeed.
  enableIPv6(std::string(kAdapterName));
  ASSERT_FALSE(tun_->SetupRoutes(kServer, kTunAddress, kTunAddress6));
  // As with IPv4, a bare address is passed in; the adapter gets it with a /64.
  EXPECT_THAT(ipOutput({"-6", "-o", "address", "show", "dev", "KorvelVPN"}),
              HasSubstr("inet6 fd9e:a603:e72a::2/64"));
  std::string routes = ipOutput({"-6", "route", "show"});
  EXPECT_THAT(routes, HasSubstr("::/1 dev KorvelVPN metric 1"));
  EXPECT_THAT(routes, HasSubstr("8000::/1 dev KorvelVPN metric 1"));
  EXPECT_THAT(routes, HasSubstr("default via fe80::1 dev uplink0"));
  // Again: everything is there, nothing changes.
  ASSERT_FALSE(tun_->SetupRoutes(kServer, kTunAddress, kTunAddress6));
  EXPECT_EQ(ipOutput({"-6", "route", "show"}), routes);

  // An application's IPv6 datagram to a far address comes out of the adapter,
  // sent from the adapter's address.
  int sock = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  struct CloseSock {
    int fd;
    ~CloseSock() { ::close(fd); }
  } close_sock{sock};
  sockaddr_in6 far{};
  far.sin6_family = AF_INET6;
  far.sin6_port = htons(5353);
  ::inet_pton(AF_INET6, "2001:db8:77::7", &far.sin6_addr);
  // The socket is not connected, so its source address is chosen during this call. Its port is not
  // looked up, which is why only the source IP is compared below.
  ASSERT_EQ(::sendto(sock, "hello6", 6, 0, reinterpret_cast<sockaddr*>(&far), sizeof far), 6);
  std::vector<uint8_t> out = readUntil([](const std::vector<uint8_t>& p) {
    auto parsed = ParsePacket(p);
    return parsed && parsed->protocol == 17 && parsed->payload == "hello6";
  });
  auto parsed = ParsePacket(out);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->src.ip, *IpAddress::Parse(kTunAddress6));
  EXPECT_EQ(parsed->dst, Ep("2001:db8:77::7", 5353));

  // Closing takes the adapter's IPv6 routes along.
  ASSERT_FALSE(tun_->Close());
  tun_.reset();
  // The uplink's own IPv6 routes remain, so the check looks for the adapter's name and not for an
  // empty list.
  EXPECT_THAT(ipOutput({"-6", "route", "show"}), Not(HasSubstr("KorvelVPN")));
}

TEST_F(TunAdapterE2ETest, WithoutADefaultRouteTheRoutesFailAndCloseRemovesTheAdapter) {
  // Takes away the route that SetUp added, so there is no gateway for the server's host route.
  mustIp({"route", "delete", "default"});
  ASSERT_NO_FATAL_FAILURE(createTun());
  ASSERT_FALSE(tun_->Configure(kTunAddress));
  Error err = tun_->SetupRoutes(kServer, kTunAddress, kTunAddress6);
  // Nothing follows "output: " because there was no default route to print.
  EXPECT_EQ(err.Message(), "failed to setup routes: No default gateway found, output: ");
  // The failure must come before the /1 routes are added; otherwise traffic would enter a tunnel
  // whose server has no route.
  EXPECT_THAT(ipOutput({"-4", "route", "show"}), Not(HasSubstr("0.0.0.0/1")));
  // A device whose routes failed must still close without error and take its adapter along.
  ASSERT_FALSE(tun_->Close());
  tun_.reset();
  EXPECT_FALSE(linkExists("KorvelVPN"));
}

TEST_F(TunAdapterE2ETest, ALeftoverAdapterIsOpenedAndClosedAndCreationGoesOn) {
  // A device added this way stays after ip exits and is held open by nobody, like one left behind
  // by an earlier run.
  mustIp({"tuntap", "add", "dev", "KorvelVPN", "mode", "tun"});
  LogCapture log;
  // The log capture is set up first, because the messages checked below are written during
  // creation.
  ASSERT_NO_FATAL_FAILURE(createTun());
  EXPECT_THAT(log.Messages(), Contains("[Wintun] Found existing adapter, closing/deleting it..."));
  EXPECT_THAT(log.Messages(), Contains("[Wintun] Session started."));
  ASSERT_FALSE(tun_->Configure(kTunAddress));
  // The adapter we took over goes away with our device, like one we made.
  ASSERT_FALSE(tun_->Close());
  tun_.reset();
  EXPECT_FALSE(linkExists("KorvelVPN"));
}

TEST_F(TunAdapterE2ETest, AnAdapterInUseByAnotherDeviceCannotBeTaken) {
  ASSERT_NO_FATAL_FAILURE(createTun());
  LogCapture log;
  // The first device is still open in `tun_`, so the kernel refuses to attach a second one to the
  // same adapter and reports it as busy.
  auto second = NewWindowsTUN();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(),
            "failed to create Wintun adapter: TUNSETIFF KorvelVPN: device or resource busy");
  // An adapter in use is not reported as a leftover: the search finds nothing to take over, and
  // the failure comes from the creation after it.
  EXPECT_THAT(log.Messages(), Contains("[Wintun] No existing adapter found (clean slate)."));
  // The failed attempt must not delete the adapter that the first device is using.
  EXPECT_TRUE(linkExists("KorvelVPN"));
}

}  // namespace
}  // namespace korvel::platform::tun

// Enters the namespace before RUN_ALL_TESTS, while no test has started a thread yet. Without root
// nothing is set up and each fixture test skips itself.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using korvel::platform::tun::g_namespace_error;
  using korvel::platform::tun::g_root;
  g_root = ::geteuid() == 0;
  if (g_root) {
    // The process id keeps two runs at the same time from asking for the same name. A failure is
    // stored rather than returned here, so that it appears as the failure of each test.
    g_namespace_error =
        korvel::testing::EnterFreshNetworkNamespace("korvel-tun-e2e-" + std::to_string(::getpid()));
  }
  return RUN_ALL_TESTS();
}
