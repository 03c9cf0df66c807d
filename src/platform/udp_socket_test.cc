/*
 * Exercises UdpSocket over real loopback sockets: exchange in both directions, truncation,
 * deadlines and closing, closed ports and mismatched address families. listenOn and dialTo build
 * the two ends. Servers bind to port 0 so that the system picks a free port, and the tests then
 * learn the address from LocalEndpoint. Reads that might never be answered are bounded by a
 * deadline or ended by a close.
 */
#include "platform/udp_socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/channel.h"
#include "base/task.h"
#include "platform/socket_errors.h"

namespace korvel::platform {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<UdpSocket> listenOn(std::string_view address) {
  auto sock = UdpSocket::Listen(Context::Background(), address);
  EXPECT_TRUE(sock.ok()) << sock.error().Message();
  return std::move(*sock);
}

// Passes the endpoint in its text form, so that the address handling in Dial is exercised too.
std::unique_ptr<UdpSocket> dialTo(const IpEndpoint& ep) {
  auto sock = UdpSocket::Dial(Context::Background(), ep.String());
  EXPECT_TRUE(sock.ok()) << sock.error().Message();
  return std::move(*sock);
}

TEST(UdpSocketTest, ConnectedAndUnboundSocketsExchangeDatagrams) {
  auto server = listenOn("127.0.0.1:0");
  auto client = dialTo(server->LocalEndpoint());
  EXPECT_EQ(client->RemoteEndpoint(), server->LocalEndpoint());

  ASSERT_FALSE(client->Write(AsBytes("ping")).err);
  uint8_t buf[64];
  auto got = server->ReadFrom(buf);
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got.n), "ping");
  // The source seen by the server must be the address the system gave the client at connect; the
  // reply below relies on it.
  EXPECT_EQ(got.from, client->LocalEndpoint());

  ASSERT_FALSE(server->WriteTo(AsBytes("pong"), got.from).err);
  IoResult r = client->Read(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "pong");
}

TEST(UdpSocketTest, AnAddresslessSocketReportsIpv4SourcesAsIpv4) {
  // Where the wildcard socket is a dual-stack IPv6 one, the system reports an IPv4 sender in
  // mapped form, such as ::ffff:127.0.0.1. The source must still come out as plain 127.0.0.1.
  auto server = listenOn("");
  IpEndpoint target{*IpAddress::Parse("127.0.0.1"), server->LocalEndpoint().port};
  auto client = dialTo(target);
  ASSERT_FALSE(client->Write(AsBytes("hi")).err);
  uint8_t buf[8];
  auto got = server->ReadFrom(buf);
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.from.String(), client->LocalEndpoint().String());
  EXPECT_TRUE(got.from.ip.IsV4());
}

TEST(UdpSocketTest, TruncatedDatagramsAreReportedAndDoNotSpillIntoTheNext) {
  auto server = listenOn("127.0.0.1:0");
  auto client = dialTo(server->LocalEndpoint());
  const std::string big(100, 'x');
  // The datagrams are sent before the first read, so the 90 bytes cut from the first one would
  // show up in the second read if they were kept.
  ASSERT_FALSE(client->Write(AsBytes(big)).err);
  ASSERT_FALSE(client->Write(AsBytes("exactly-10")).err);
  ASSERT_FALSE(client->Write(AsBytes(big)).err);

  uint8_t small[10];
  auto got = server->ReadFrom(small);
  EXPECT_EQ(got.n, 10u);
  EXPECT_TRUE(got.err.Is(kDatagramTruncated)) << got.err.Message();
  EXPECT_TRUE(got.err.Is(kShortBuffer)) << "the one test every datagram socket answers";
  EXPECT_EQ(got.err.Errno(), EMSGSIZE);
  EXPECT_EQ(got.from, client->LocalEndpoint());
  // The unbound socket has no remote endpoint, so the text names only its local one and not the
  // sender.
  EXPECT_EQ(got.err.Message(),
            "read udp " + server->LocalEndpoint().String() + ": message too long");

  // A datagram that fills the buffer exactly is not truncated.
  got = server->ReadFrom(small);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(small), got.n), "exactly-10");

  // The same through a connected socket's Read.
  ASSERT_FALSE(server->WriteTo(AsBytes(big), client->LocalEndpoint()).err);
  IoResult r = client->Read(small);
  EXPECT_EQ(r.n, 10u);
  EXPECT_TRUE(r.err.Is(kDatagramTruncated));
}

TEST(UdpSocketTest, BlockedReadFromEndsOnDeadlineAndOnClose) {
  auto server = listenOn("127.0.0.1:0");
  ASSERT_FALSE(server->SetReadDeadline(Clock::now() + 30ms));
  uint8_t buf[8];
  auto got = server->ReadFrom(buf);
  EXPECT_TRUE(got.err.Is(kTimeout)) << got.err.Message();
  // Clears the deadline that has passed, which would otherwise end the next read at once.
  ASSERT_FALSE(server->SetReadDeadline(kNoDeadline));

  Event returned;
  // The task writes `got` and `buf`, so the test may look at them again only after `returned` has
  // fired.
  Go([&] {
    got = server->ReadFrom(buf);
    returned.Fire();
  });
  auto [early, early_cancel] = WithTimeout(Context::Background(), 50ms);
  // An error is the wanted result: 50 ms go by without the event, which shows that the read is
  // blocked and has not already failed.
  ASSERT_TRUE(returned.Wait(early));
  ASSERT_FALSE(server->Close());
  // The ten seconds only bound the test in case Close does not wake the reader; normally the event
  // fires well before.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  ASSERT_FALSE(returned.Wait(ctx));
  EXPECT_TRUE(got.err.Is(kNetClosed)) << got.err.Message();
}

// A closed port answers a datagram with an ICMP "port unreachable". A connected
// socket reports it as a refused connection; a socket that talks to many peers
// must not let one closed port fail its reads (Windows would, by default, with
// WSAECONNRESET on the next read).
TEST(UdpSocketTest, AClosedPortRefusesAConnectedSocketOnlyAndNeverAnUnboundOne) {
  // The endpoint is copied before the temporary socket is destroyed at the end of the statement,
  // which leaves a port that nobody listens on.
  IpEndpoint closed = listenOn("127.0.0.1:0")->LocalEndpoint();  // closed again at once

  auto connected = dialTo(closed);
  // The write itself succeeds, because the refusal arrives only afterwards; the following read is
  // what reports it.
  ASSERT_FALSE(connected->Write(AsBytes("anyone?")).err);
  ASSERT_FALSE(connected->SetReadDeadline(Clock::now() + 5s));
  uint8_t buf[16];
  IoResult r = connected->Read(buf);
  EXPECT_EQ(r.err.Errno(), ECONNREFUSED) << r.err.Message();

  auto unbound = listenOn("127.0.0.1:0");
  auto peer = listenOn("127.0.0.1:0");
  // The order matters: the datagram to the closed port goes first, so that its refusal can be
  // pending when the read runs. That read must still deliver "hello".
  ASSERT_FALSE(unbound->WriteTo(AsBytes("anyone?"), closed).err);
  ASSERT_FALSE(peer->WriteTo(AsBytes("hello"), unbound->LocalEndpoint()).err);
  ASSERT_FALSE(unbound->SetReadDeadline(Clock::now() + 5s));
  auto got = unbound->ReadFrom(buf);
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got.n), "hello");
  EXPECT_EQ(got.from, peer->LocalEndpoint());
}

TEST(UdpSocketTest, WriteToAnIpv6PeerFromAnIpv4SocketFails) {
  auto server = listenOn("127.0.0.1:0");
  // Nothing needs to listen on the port, as the address family alone rules the write out.
  IoResult w = server->WriteTo(AsBytes("x"), {*IpAddress::Parse("::1"), 53});
  EXPECT_EQ(w.n, 0u);
  EXPECT_EQ(w.err.Errno(), EAFNOSUPPORT) << w.err.Message();
}

}  // namespace
}  // namespace korvel::platform
