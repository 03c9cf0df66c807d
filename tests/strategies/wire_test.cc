// What the stream strategies put on the wire, read back from a packet capture:
// split's cut points and tlsfrag's two records leave as TCP segments of their
// own, and disorder's chosen write leaves with hop limit 1, dies at the first
// router and still reaches the server, after the writes behind it, once TCP
// resends it. Needs root (tcpdump, network namespaces).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "configurl/default_providers.h"
#include "netns_namespace.h"
#include "platform/tcp_listener.h"
#include "tests/strategies/packet_capture.h"

namespace korvel {
namespace {

using network::testing::NetNamespace;
using testing::CapturedSegment;
using testing::DataTo;
using testing::PacketCapture;

// The upper limit for a wait on a capture or on the server; each wait ends sooner when its
// condition holds.
constexpr auto kWait = std::chrono::seconds(10);

// Stops at an error just as at the end of the stream, so a broken connection shows up as a short
// string in the caller's comparison.
std::string readAll(platform::TcpSocket& s) {
  std::string got;
  uint8_t buf[4096];
  for (IoResult r; !(r = s.Read(buf)).err;) got.append(buf, buf + r.n);
  return got;
}

// Bytes that were sent twice count twice, so this measures the traffic seen and not the length of
// the stream.
size_t payloadBytes(const std::vector<CapturedSegment>& data) {
  size_t n = 0;
  for (const CapturedSegment& s : data) n += s.payload.size();
  return n;
}

std::vector<size_t> sizes(const std::vector<CapturedSegment>& data) {
  std::vector<size_t> out;
  for (const CapturedSegment& s : data) out.push_back(s.payload.size());
  return out;
}

// A loopback server that takes one connection and reads it to its end, with a
// capture of the packets sent to it.
struct LoopbackSink {
  std::unique_ptr<platform::TcpListener> listener;
  std::unique_ptr<PacketCapture> capture;
  uint16_t port = 0;

  // ASSERT macros cannot be used in a constructor, so failures are recorded with EXPECT and the
  // test has to check ok() before Send().
  explicit LoopbackSink(const std::string& listen) {
    auto l = platform::TcpListener::Listen(listen);
    EXPECT_TRUE(l) << l.error().Message();
    if (!l) return;
    listener = std::move(*l);
    // The tests listen on port 0, so the port the kernel chose is read back for the filter and the
    // dial.
    port = listener->LocalEndpoint().port;
    auto c = PacketCapture::Start("lo", "tcp port " + std::to_string(port));
    EXPECT_TRUE(c) << c.error().Message();
    if (c) capture = std::move(*c);
  }
  bool ok() const { return listener && capture; }

  // Dials through `config`, makes the writes, half-closes and returns what the
  // server received; `data` gets the data segments the capture saw.
  std::string Send(const std::string& config, const std::string& host,
                   const std::vector<std::string>& writes, std::vector<CapturedSegment>& data) {
    auto dialer = configurl::NewDefaultProviders()->NewStreamDialer(Context::Background(), config);
    EXPECT_TRUE(dialer) << dialer.error().Message();
    if (!dialer) return "";
    auto conn = (*dialer)->DialStream(Context::Background(), host + ":" + std::to_string(port));
    EXPECT_TRUE(conn) << conn.error().Message();
    if (!conn) return "";
    // The kernel completes the handshake into the listen backlog, so accepting after the dial on
    // the same thread does not deadlock.
    auto server = listener->Accept();
    EXPECT_TRUE(server);
    size_t total = 0;
    // Nobody reads until all writes are done. The tests send a few hundred bytes, which fit in the
    // socket buffers.
    for (const std::string& w : writes) {
      EXPECT_EQ((*conn)->Write(AsBytes(w)).n, w.size());
      total += w.size();
    }
    (*conn)->CloseWrite();
    std::string got = readAll(**server);
    (*conn)->Close();
    // Headers added on the way make the wire carry more than `total`. In the tlsfrag cases 543
    // bytes are written, the first two segments hold 522 and all three 548, so the wait still
    // needs the last one.
    data = DataTo(
        capture->WaitFor([&](const auto& all) { return payloadBytes(DataTo(all, port)) >= total; },
                         kWait),
        port);
    return got;
  }
};

class StrategiesOnTheWire : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for tcpdump and network namespaces";
  }
};

// The pattern repeats every 20 characters: bytes(50, 'A') runs from A to T twice and then from A
// to J. Writes with different first characters can be told apart in a capture.
std::string bytes(size_t n, char first) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(first + i % 20));
  return s;
}

TEST_F(StrategiesOnTheWire, SplitCutPointsLeaveAsSeparateSegments) {
  struct Case {
    std::string listen, host;
  };
  for (const Case& c : {Case{"127.0.0.1:0", "127.0.0.1"}, Case{"[::1]:0", "[::1]"}}) {
    SCOPED_TRACE(c.host);
    LoopbackSink sink(c.listen);
    ASSERT_TRUE(sink.ok());
    const std::string first = bytes(200, 'a'), second = bytes(50, 'A');
    std::vector<CapturedSegment> data;
    // The cuts fall at stream offsets 100, 105 and 110, so the first write of 200 bytes leaves as
    // 100, 5, 5 and 90.
    EXPECT_EQ(sink.Send("split:100,2*5", c.host, {first, second}, data), first + second);
    // The second write is past the cuts and leaves whole.
    EXPECT_EQ(sizes(data), (std::vector<size_t>{100, 5, 5, 90, 50}));
    std::string wire;
    for (const CapturedSegment& s : data) wire += s.payload;
    EXPECT_EQ(wire, first + second);
  }
}

// A handshake record header followed by filler, which is enough because the server here only
// collects bytes. A length of 512 is 0x0200, so the length bytes are 2 and 0.
std::string clientHello(uint16_t len) {
  std::string record = {0x16, 0x03, 0x01, static_cast<char>(len >> 8), static_cast<char>(len)};
  return record + bytes(len, '0');
}

TEST_F(StrategiesOnTheWire, TlsfragRecordsLeaveAsSeparateSegments) {
  struct Case {
    std::string config;
    std::vector<size_t> want;
    std::string first_header, second_header;
  };
  // The sizes include a 5-byte header per record. Cutting a 512-byte body after 5 gives 5 + 5 = 10
  // and 5 + 507 = 512, with 507 = 0x01fb; cutting 10 before the end gives 5 + 502 = 507 and 5 + 10
  // = 15, with 502 = 0x01f6. The bytes above 0x7f are char literals because braces reject
  // narrowing an int that does not fit a signed char.
  const Case cases[] = {
      {"tlsfrag:5", {10, 512}, {0x16, 0x03, 0x01, 0x00, 0x05}, {0x16, 0x03, 0x01, 0x01, '\xfb'}},
      {"tlsfrag:-10", {507, 15}, {0x16, 0x03, 0x01, 0x01, '\xf6'}, {0x16, 0x03, 0x01, 0x00, 0x0a}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    LoopbackSink sink("127.0.0.1:0");
    ASSERT_TRUE(sink.ok());
    const std::string hello = clientHello(512);
    const std::string after = "later bytes pass unchanged";
    std::vector<CapturedSegment> data;
    std::string got = sink.Send(c.config, "127.0.0.1", {hello, after}, data);
    // Has to stop the test on a mismatch, since the lines below index three segments.
    ASSERT_EQ(sizes(data), (std::vector<size_t>{c.want[0], c.want[1], after.size()}));
    EXPECT_EQ(data[0].payload.substr(0, 5), c.first_header);
    EXPECT_EQ(data[1].payload.substr(0, 5), c.second_header);
    // Without the two headers the bodies must join into the original one, so only the framing
    // changed.
    EXPECT_EQ(data[0].payload.substr(5) + data[1].payload.substr(5), hello.substr(5));
    EXPECT_EQ(data[2].payload, after);
    EXPECT_EQ(got, data[0].payload + data[1].payload + after);
  }
}

// client ─ router ─ server, each in a namespace of its own, IPv4 in 198.18.0.0/15
// and IPv6 in the benchmarking prefix 2001:2::/48. The router forwards both
// families, so a packet with hop limit 1 dies there.
class RoutedPath {
 public:
  RoutedPath() {
    if (!client.ok() || !router.ok() || !server.ok()) return;
    // Both ends of each pair are created directly inside their namespaces, so the names never
    // appear in the one the test runs in.
    run({"ip", "link", "add", "c0", "netns", client.name(), "type", "veth", "peer", "name", "r0",
         "netns", router.name()});
    run({"ip", "link", "add", "s0", "netns", server.name(), "type", "veth", "peer", "name", "r1",
         "netns", router.name()});
    side(client, "c0", "1", "2");
    side(server, "s0", "2", "2");
    for (auto [dev, net] : {std::pair{"r0", "1"}, std::pair{"r1", "2"}}) {
      router.Must({"ip", "addr", "add", std::string("198.18.") + net + ".1/24", "dev", dev});
      // Without nodad the address would stay tentative during duplicate address detection and
      // could not be used right away.
      router.Must({"ip", "-6", "addr", "add", std::string("2001:2:0:") + net + "::1/64", "dev", dev,
                   "nodad"});
      router.Must({"ip", "link", "set", dev, "up"});
    }
    router.Must({"ip", "link", "set", "lo", "up"});
    router.Must({"sysctl", "-qw", "net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1"});
  }

  // Runs `fn` on a thread inside `ns`, so the sockets it opens live there.
  template <class F>
  static void Inside(const NetNamespace& ns, F&& fn) {
    // setns moves only the calling thread, so a short-lived thread leaves the test's own thread
    // where it was. A socket stays in the namespace it was opened in, so it can be used from other
    // threads later.
    std::thread t([&] {
      int fd = open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
      close(fd);
      fn();
    });
    t.join();
  }

  NetNamespace client{"sc"};
  NetNamespace router{"sr"};
  NetNamespace server{"ss"};

 private:
  static void run(const std::vector<std::string>& argv) {
    auto r = network::testing::RunCommand(argv);
    EXPECT_EQ(r.status, 0) << r.output;
  }
  static void side(const NetNamespace& ns, const char* dev, const std::string& net,
                   const std::string& host) {
    ns.Must({"ip", "link", "set", "lo", "up"});
    ns.Must({"ip", "addr", "add", "198.18." + net + "." + host + "/24", "dev", dev});
    ns.Must(
        {"ip", "-6", "addr", "add", "2001:2:0:" + net + "::" + host + "/64", "dev", dev, "nodad"});
    ns.Must({"ip", "link", "set", dev, "up"});
    // The kernel refuses a gateway it cannot reach on a link, so the routes come after the address
    // is set and the device is up.
    ns.Must({"ip", "route", "add", "default", "via", "198.18." + net + ".1"});
    ns.Must({"ip", "-6", "route", "add", "default", "via", "2001:2:0:" + net + "::1"});
  }
};

// The port is left to the kernel in `listen` and appended to `server` once known, which is why the
// IPv6 address keeps its brackets.
struct Family {
  const char* name;
  const char* listen;
  const char* server;  // as dialed
};

class DisorderOnTheWire : public ::testing::TestWithParam<Family> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for tcpdump and network namespaces";
    network::testing::RemoveStaleNamespaces();
  }
};

TEST_P(DisorderOnTheWire, TheChosenWriteLeavesWithHopLimitOneAndArrivesAfterRetransmission) {
  const Family& f = GetParam();
  RoutedPath path;
  // The link commands report failure with EXPECT only, so a half-built path has to be caught here.
  ASSERT_FALSE(::testing::Test::HasFailure());

  std::unique_ptr<platform::TcpListener> listener;
  RoutedPath::Inside(path.server, [&] {
    auto l = platform::TcpListener::Listen(f.listen);
    ASSERT_TRUE(l) << l.error().Message();
    listener = std::move(*l);
  });
  // A failed assertion inside the thread leaves only its lambda, so the outcome is checked again
  // here.
  ASSERT_TRUE(listener);
  const uint16_t port = listener->LocalEndpoint().port;
  const std::string filter = "tcp port " + std::to_string(port);
  // One capture on each side of the router: c0 also shows the packet that dies there, s0 only what
  // got through. Both start before the dial so that no first transmission is missed.
  auto sent = PacketCapture::Start("c0", filter, path.client.name());
  ASSERT_TRUE(sent) << sent.error().Message();
  auto arrived = PacketCapture::Start("s0", filter, path.server.name());
  ASSERT_TRUE(arrived) << arrived.error().Message();

  // Reading on another thread lets the test put a time limit on the whole transfer.
  auto received = std::async(std::launch::async, [&] {
    auto conn = listener->Accept();
    return conn ? readAll(**conn) : std::string("accept failed");
  });
  const std::vector<std::string> writes = {bytes(100, 'a'), bytes(100, 'A'), bytes(100, '0')};
  RoutedPath::Inside(path.client, [&] {
    // The write index counts from 0, so this picks the second of the three writes.
    auto dialer =
        configurl::NewDefaultProviders()->NewStreamDialer(Context::Background(), "disorder:1");
    ASSERT_TRUE(dialer);
    auto conn = (*dialer)->DialStream(Context::Background(),
                                      std::string(f.server) + ":" + std::to_string(port));
    ASSERT_TRUE(conn) << conn.error().Message();
    for (const std::string& w : writes) EXPECT_EQ((*conn)->Write(AsBytes(w)).n, w.size());
    (*conn)->CloseWrite();
  });
  ASSERT_EQ(received.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(received.get(), writes[0] + writes[1] + writes[2]);  // whole and in order

  // Two segments with the second write mean the original and a resend. They are matched by content
  // because TCP may join a resent write with its neighbours.
  auto hasRetransmission = [&](const std::vector<CapturedSegment>& all) {
    int copies = 0;
    for (const CapturedSegment& s : DataTo(all, port)) {
      if (s.payload.find(writes[1]) != std::string::npos) ++copies;
    }
    return copies >= 2;
  };
  std::vector<CapturedSegment> out = DataTo(sent->get()->WaitFor(hasRetransmission, kWait), port);
  // Every write's first transmission, in order; the chosen one with hop limit 1.
  std::vector<int> first_hops;
  // The break keeps only the earliest copy of each write. A write that was never seen leaves the
  // list short, and the comparison below fails.
  for (const std::string& w : writes) {
    for (const CapturedSegment& s : out) {
      if (s.payload.find(w) != std::string::npos) {
        first_hops.push_back(s.hop_limit);
        break;
      }
    }
  }
  EXPECT_EQ(first_hops, (std::vector<int>{64, 1, 64}));
  // WaitFor also returns when its time runs out. Without this check the backward search below
  // could find nothing, and its end iterator would be dereferenced.
  ASSERT_TRUE(hasRetransmission(out));
  for (const CapturedSegment& s : out) {
    if (s.hop_limit == 1) {
      EXPECT_EQ(s.payload, writes[1]);  // only the chosen write
    }
  }
  // Searching from the back finds the last copy, which is a resend because there are at least two.
  // It needs the ordinary hop limit, since another packet with 1 would die at the router too.
  const CapturedSegment& resent = *std::find_if(out.rbegin(), out.rend(), [&](const auto& s) {
    return s.payload.find(writes[1]) != std::string::npos;
  });
  EXPECT_EQ(resent.hop_limit, 64);

  // At the server the third write arrived before the second, which came only
  // with the retransmission (one hop less on the way).
  std::vector<CapturedSegment> in =
      DataTo(arrived->get()->WaitFor(
                 [&](const auto& all) { return payloadBytes(DataTo(all, port)) >= 300; }, kWait),
             port);
  // The 300 bytes waited for are the three writes of 100. The lost packet adds nothing, as it
  // never reaches s0.
  std::vector<std::string> order;
  for (const CapturedSegment& s : in) {
    // The router takes one from the 64 the client sent with.
    EXPECT_EQ(s.hop_limit, 63);
    for (size_t i = 0; i < writes.size(); ++i) {
      if (s.payload.find(writes[i]) != std::string::npos) order.push_back(std::to_string(i));
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"0", "2", "1"}));
}

// The addresses must match what RoutedPath gives the server. Runs are named by family because
// gtest allows only letters, digits and underscores in these names.
INSTANTIATE_TEST_SUITE_P(Families, DisorderOnTheWire,
                         ::testing::Values(Family{"ipv4", "198.18.2.2:0", "198.18.2.2"},
                                           Family{"ipv6", "[2001:2:0:2::2]:0", "[2001:2:0:2::2]"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvel
