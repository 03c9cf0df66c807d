// Hand-made UDP datagrams through the IP device: one session of the packet
// proxy per application source, answers back through the stack.
#include <gtest/gtest.h>

#include "network_device_harness.h"

namespace korvel::network::testing {
namespace {

using namespace std::chrono_literals;
using transport::NetAddress;

constexpr Duration kWait = 10s;

NetAddress udpAddr(const Endpoint& e) { return NetAddress::Ip("udp", e.ip, e.port); }

// One set of endpoints per IP version. The two applications share an address and differ only in
// port, which is enough to make them separate sources.
struct Family {
  const char* name;
  Endpoint app;
  Endpoint app2;
  Endpoint dns;
  Endpoint other;
};

const Family kFamilies[] = {
    {"IPv4", Ep("198.18.0.2", 5353), Ep("198.18.0.2", 5354), Ep("203.0.113.5", 53),
     Ep("203.0.113.6", 123)},
    {"IPv6", Ep("fd00::2", 5353), Ep("fd00::2", 5354), Ep("2001:db8::53", 53),
     Ep("2001:db8::123", 123)},
};

class LwipDeviceUdpTest : public ::testing::TestWithParam<Family> {
 protected:
  const Family& f = GetParam();
};

TEST_P(LwipDeviceUdpTest, OneSessionPerSourceSharedByItsDestinations) {
  DeviceHarness h;
  ASSERT_TRUE(h.Send(UdpPacket(f.app, f.dns, "query")).err.ok());
  ASSERT_TRUE(h.Listener().WaitSockets(1, kWait));
  auto session = h.Listener().Sockets()[0];
  // Waiting for the first datagram before sending the next one fixes their order in the list
  // checked below.
  ASSERT_TRUE(session->WaitSent(1, kWait));
  ASSERT_TRUE(h.Send(UdpPacket(f.app, f.other, "time?")).err.ok());
  ASSERT_TRUE(session->WaitSent(2, kWait));
  auto sent = session->Sent();
  EXPECT_EQ(sent[0].payload, "query");
  EXPECT_EQ(sent[0].addr.String(), f.dns.String());
  EXPECT_EQ(sent[1].payload, "time?");
  EXPECT_EQ(sent[1].addr.String(), f.other.String());

  // Answers come back from the address they were sent from.
  session->Deliver("answer", udpAddr(f.dns));
  session->Deliver("tick", udpAddr(f.other));
  auto a = h.NextFor(f.app, kWait);
  ASSERT_TRUE(a);
  // 17 is the protocol number of UDP in both IP versions.
  EXPECT_EQ(a->protocol, 17);
  EXPECT_EQ(a->src, f.dns);
  EXPECT_EQ(a->payload, "answer");
  // The answers must arrive in the order they were delivered, although they come from different
  // addresses.
  auto b = h.NextFor(f.app, kWait);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->src, f.other);
  EXPECT_EQ(b->payload, "tick");

  // A new source port is a new flow with its own session.
  ASSERT_TRUE(h.Send(UdpPacket(f.app2, f.dns, "other app")).err.ok());
  ASSERT_TRUE(h.Listener().WaitSockets(2, kWait));
  // Exactly two sockets after three datagrams: the second destination of the first source opened
  // none.
  EXPECT_EQ(h.Listener().Sockets().size(), 2u);
  ASSERT_TRUE(h.Listener().Sockets()[1]->WaitSent(1, kWait));
  EXPECT_EQ(h.Listener().Sockets()[1]->Sent()[0].payload, "other app");
}

TEST_P(LwipDeviceUdpTest, AnAnswerLargerThanTheMtuLeavesInFragments) {
  DeviceHarness h({}, /*drain=*/false);
  ASSERT_TRUE(h.Send(UdpPacket(f.app, f.dns, "big please")).err.ok());
  ASSERT_TRUE(h.Listener().WaitSockets(1, kWait));
  // The answer and its 8-byte UDP header make 2008 bytes. Over IPv4 a packet of 1500 bytes carries
  // 1480 of them, and the other 528 need a second packet.
  h.Listener().Sockets()[0]->Deliver(std::string(2000, 'z'), udpAddr(f.dns));
  // The buffer is far larger than the MTU, so an oversized packet would show up in the length
  // instead of being cut to fit.
  std::vector<uint8_t> buf(65536);
  IoResult first = h.Device().Read(buf);
  ASSERT_TRUE(first.err.ok());
  EXPECT_LE(first.n, 1500u);
  IoResult second = h.Device().Read(buf);
  ASSERT_TRUE(second.err.ok());
  EXPECT_LE(second.n, 1500u);
  // The two lengths include the headers, so together they must exceed the 2000 bytes of payload.
  EXPECT_GT(first.n + second.n, 2000u);
}

TEST_P(LwipDeviceUdpTest, IdleSessionClosesAndTheNextDatagramOpensANewOne) {
  // The short timeout lets the session expire soon after its single datagram, since nothing else
  // is sent to keep it open.
  DeviceHarness h({WithWriteIdleTimeout(300ms)});
  ASSERT_TRUE(h.Send(UdpPacket(f.app, f.dns, "once")).err.ok());
  ASSERT_TRUE(h.Listener().WaitSockets(1, kWait));
  auto first = h.Listener().Sockets()[0];
  EXPECT_TRUE(first->WaitClosed(kWait));

  // The session's teardown finishes just after its socket closed; a datagram
  // that slips in before is dropped, as UDP may, so the application retries.
  bool reopened = false;
  // At most 50 attempts of 200 ms each, about ten seconds. The loop ends as soon as a second
  // socket appears.
  for (int attempt = 0; attempt < 50 && !reopened; ++attempt) {
    ASSERT_TRUE(h.Send(UdpPacket(f.app, f.dns, "again")).err.ok());
    reopened = h.Listener().WaitSockets(2, 200ms);
  }
  ASSERT_TRUE(reopened);
  auto second = h.Listener().Sockets()[1];
  ASSERT_TRUE(second->WaitSent(1, kWait));
  // Several retries may have been sent by now, but they all carry the same payload, so the first
  // one can be checked whichever got through.
  EXPECT_EQ(second->Sent()[0].payload, "again");
}

TEST_P(LwipDeviceUdpTest, FailedSessionDropsOnlyTheFirstDatagram) {
  DeviceHarness h;
  h.Listener().FailNext(1, Error::New("no socket"));
  // The send succeeds even though no session can be opened for it: the device accepted the packet,
  // and the loss after that is silent, as UDP allows.
  ASSERT_TRUE(h.Send(UdpPacket(f.app, f.dns, "lost")).err.ok());
  ASSERT_TRUE(h.Send(UdpPacket(f.app, f.dns, "kept")).err.ok());
  ASSERT_TRUE(h.Listener().WaitSockets(1, kWait));
  // The failed attempt leaves no socket behind, so the first one listed belongs to the second
  // datagram.
  auto session = h.Listener().Sockets()[0];
  ASSERT_TRUE(session->WaitSent(1, kWait));
  EXPECT_EQ(session->Sent()[0].payload, "kept");
  // A single datagram shows that the lost one was not kept and sent later.
  EXPECT_EQ(session->Sent().size(), 1u);
}

TEST_P(LwipDeviceUdpTest, AnswerAfterTheDeviceClosedEndsItsSession) {
  DeviceHarness h;
  ASSERT_TRUE(h.Send(UdpPacket(f.app, f.dns, "q")).err.ok());
  ASSERT_TRUE(h.Listener().WaitSockets(1, kWait));
  auto session = h.Listener().Sockets()[0];
  // The session must be in use before the device closes, or the check that it stays open would
  // prove little.
  ASSERT_TRUE(session->WaitSent(1, kWait));
  h.Close();
  EXPECT_FALSE(session->IsClosed());  // the device does not close sessions itself
  // The answer has no open device to go to, and that is what ends the session.
  session->Deliver("late answer", udpAddr(f.dns));
  EXPECT_TRUE(session->WaitClosed(kWait));
}

// The generator puts the family name in place of an index in each test's name. GoogleTest needs
// these names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Families, LwipDeviceUdpTest, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LwipDeviceUdpNamesTest, AnswerFromAHostNameIsSentFromItsAddress) {
  DeviceHarness h;
  Endpoint app = Ep("198.18.0.2", 5353), dns = Ep("203.0.113.5", 53);
  ASSERT_TRUE(h.Send(UdpPacket(app, dns, "q")).err.ok());
  ASSERT_TRUE(h.Listener().WaitSockets(1, kWait));
  auto session = h.Listener().Sockets()[0];
  // Resolved by the system resolver (localhost needs no network).
  session->Deliver("named", NetAddress::Domain("udp", "localhost:domain"));
  auto a = h.NextFor(app, kWait);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->payload, "named");
  // The host name resolves to the loopback address and the service name to port 53. The answer
  // therefore does not come from the server that the query was sent to.
  EXPECT_EQ(a->src, Ep("127.0.0.1", 53));

  // A source that is no address at all ends the session.
  session->Deliver("broken", NetAddress::Domain("udp", "no port here"));
  // The text has no colon and no port, so it cannot be split into a host and a service to resolve.
  EXPECT_TRUE(session->WaitClosed(kWait));
}

}  // namespace
}  // namespace korvel::network::testing
