// The IP device itself: configuring, closing, the input checks and the
// hand-over of outgoing packets to Read.
#include "network/lwip/lwip_device.h"

#include <gtest/gtest.h>

#include <thread>

#include "network_device_harness.h"

namespace korvel::network::testing {
namespace {

using namespace std::chrono_literals;
using transport::NetAddress;

constexpr Duration kWait = 10s;

// Each call builds a new proxy over its own fake listener, so two devices configured in one test
// share no sessions.
std::shared_ptr<PacketProxy> proxy() {
  return *NewPacketProxyFromPacketListener(std::make_shared<FakePacketListener>());
}

TEST(LwipDeviceTest, ConfigureNeedsADialerAndAProxy) {
  auto dialer = std::make_shared<RecordingDialer>();
  // Each of the two calls leaves out one argument and keeps the other valid, so the shared message
  // is shown to cover either one.
  EXPECT_EQ(lwip::ConfigureDevice(nullptr, proxy()).error().Message(),
            "both sd and pp are required");
  EXPECT_EQ(lwip::ConfigureDevice(dialer, nullptr).error().Message(),
            "both sd and pp are required");
}

TEST(LwipDeviceTest, WriteChecksWhatItIsGiven) {
  DeviceHarness h;
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    const char* error;  // nullptr: accepted
  };
  // The payload length of 8 matches the 8 bytes after the 40-byte IPv6 header, which makes the
  // packet 48 bytes long.
  std::vector<uint8_t> routerSolicitation = {
      0x60, 0,    0,    0,    0, 8, 58, 255,                          // IPv6, ICMPv6, 8 bytes
      0xfe, 0x80, 0,    0,    0, 0, 0,  0,   0, 0, 0, 0, 0, 0, 0, 1,  // fe80::1
      0xff, 0x02, 0,    0,    0, 0, 0,  0,   0, 0, 0, 0, 0, 0, 0, 2,  // ff02::2
      133,  0,    0x7c, 0x7b, 0, 0, 0,  0};                           // router solicitation
  // The high four bits of the first byte give the version: 0x45 is 4, 0x60 is 6, 0x50 is 5. The
  // short cases end before a full header of 20 or 40 bytes. The garbage case must be accepted
  // although its total length field reads 0x4545, or 17733, for a packet of 40 bytes: such a
  // packet is not an error of Write.
  const Case cases[] = {
      {"eight bytes of IPv4", {0x45, 0, 0, 8, 0, 0, 0, 0}, "short IPv4 packet"},
      {"six bytes of IPv6", {0x60, 0, 0, 0, 0, 0}, "short IPv6 packet"},
      {"version 5", {0x50, 0, 0, 20, 0, 0, 0, 0, 64, 6, 0, 0}, "unknown IP version"},
      {"garbage that looks like IPv4", std::vector<uint8_t>(40, 0x45), nullptr},
      {"router solicitation", routerSolicitation, nullptr},
  };
  for (const Case& c : cases) {
    IoResult r = h.Send(c.packet);
    if (c.error) {
      EXPECT_EQ(r.err.Message(), c.error) << c.name;
      // A refused packet counts as no bytes taken and an accepted one as its whole size; a partial
      // count is not expected.
      EXPECT_EQ(r.n, 0u) << c.name;
    } else {
      EXPECT_TRUE(r.err.ok()) << c.name << ": " << r.err.Message();
      EXPECT_EQ(r.n, c.packet.size()) << c.name;
    }
  }
  // An empty write has no version to look at, yet it must succeed with zero bytes rather than
  // count as a short packet.
  IoResult empty = h.Device().Write({});
  EXPECT_TRUE(empty.err.ok());
  EXPECT_EQ(empty.n, 0u);
  EXPECT_EQ(h.Device().MTU(), 1500);

  h.Close();
  // The packet is well formed, so the closed device is the only reason left to refuse it.
  IoResult closed = h.Send(UdpPacket(Ep("198.18.0.2", 1), Ep("203.0.113.5", 53), "x"));
  EXPECT_EQ(closed.err, kDeviceClosed);
  EXPECT_EQ(closed.err.Message(), "network device already closed");
}

TEST(LwipDeviceTest, ASecondConfigureClosesTheFirstDevice) {
  auto dialer = std::make_shared<RecordingDialer>();
  auto first = lwip::ConfigureDevice(dialer, proxy());
  ASSERT_TRUE(first.ok());
  // The read may start before or after the second ConfigureDevice closes this device; both must
  // give the end of the stream. If closing did not wake a waiting read, the join below would hang.
  std::thread reader([&] {
    std::vector<uint8_t> buf(2000);
    IoResult r = (*first)->Read(buf);
    EXPECT_EQ(r.err, kEndOfStream);
  });
  auto second = lwip::ConfigureDevice(dialer, proxy());
  ASSERT_TRUE(second.ok());
  reader.join();
  EXPECT_EQ((*first)->Write(UdpPacket(Ep("198.18.0.2", 1), Ep("203.0.113.5", 53), "x")).err,
            kDeviceClosed);
  // Closing a device that its successor has already closed still succeeds.
  EXPECT_TRUE((*first)->Close().ok());

  // Only the second carries traffic.
  auto syn = TcpPacket(Ep("198.18.0.2", 40000), Ep("203.0.113.5", 80),
                       TcpSegment{.seq = 1, .flags = kSyn, .mss = 1400, .payload = ""});
  // The stack's output waits for a reader, so the reader runs on its own task.
  std::vector<uint8_t> buf(2000);
  IoResult r;
  std::thread synAckReader([&] { r = (*second)->Read(buf); });
  ASSERT_TRUE((*second)->Write(syn).err.ok());
  // The join comes before any use of r and buf, because the reader thread writes both.
  synAckReader.join();
  ASSERT_TRUE(r.err.ok());
  auto synAck = ParsePacket(ConstBytes(buf.data(), r.n));
  ASSERT_TRUE(synAck);
  EXPECT_EQ(synAck->tcp.flags, kSyn | kAck);
  // The stack answers in place of the server, so the SYN-ACK carries the address the SYN was sent
  // to.
  EXPECT_EQ(synAck->src, Ep("203.0.113.5", 80));
  EXPECT_TRUE((*second)->Close().ok());
}

TEST(LwipDeviceTest, CloseIsIdempotentFromManyTasks) {
  DeviceHarness h({}, /*drain=*/false);
  std::vector<std::thread> closers;
  // The results are sized before the threads start and each thread writes only its own element, so
  // they need no lock. The index is captured by value because the loop goes on changing it.
  std::vector<Error> results(4);
  for (size_t i = 0; i < results.size(); ++i) {
    closers.emplace_back([&, i] { results[i] = h.Device().Close(); });
  }
  for (auto& t : closers) t.join();
  for (const Error& e : results) EXPECT_TRUE(e.ok()) << e.Message();
  std::vector<uint8_t> buf(100);
  EXPECT_EQ(h.Device().Read(buf).err, kEndOfStream);
}

TEST(LwipDeviceTest, ShortReadKeepsTheStartOfThePacketAndLosesTheRest) {
  DeviceHarness h({}, /*drain=*/false);
  Endpoint app = Ep("198.18.0.2", 5353), dns = Ep("203.0.113.5", 53);
  ASSERT_TRUE(h.Send(UdpPacket(app, dns, "q")).err.ok());
  ASSERT_TRUE(h.Listener().WaitSockets(1, kWait));
  auto session = h.Listener().Sockets()[0];
  // With 28 bytes of IPv4 and UDP headers this makes a packet of 1428 bytes, which fits the MTU
  // and so stays in one piece. The 100-byte read below then leaves 1328 bytes unread.
  session->Deliver(std::string(1400, 'a'), NetAddress::Ip("udp", dns.ip, dns.port));
  session->Deliver("small", NetAddress::Ip("udp", dns.ip, dns.port));

  std::vector<uint8_t> small(100);
  IoResult r = h.Device().Read(small);
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(r.n, 100u);
  EXPECT_EQ(small[0], 0x45);

  std::vector<uint8_t> big(2000);
  // If the rest of the first packet were kept, this read would return it instead of the second
  // answer.
  r = h.Device().Read(big);
  ASSERT_TRUE(r.err.ok());
  auto next = ParsePacket(ConstBytes(big.data(), r.n));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->payload, "small");
}

}  // namespace
}  // namespace korvel::network::testing
