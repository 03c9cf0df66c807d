#include "transport/direct.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/socket_headers.h"
#include "platform/tcp_listener.h"
#include "transport/make_net_addr.h"
#include "transport/tcp_conn.h"
#include "transport/udp_conn.h"

namespace korvel::transport {
namespace {

std::string text(const uint8_t* data, size_t n) {
  return std::string(reinterpret_cast<const char*>(data), n);
}

TEST(TCPDialerTest, ReturnsAPlainTcpConnWithNagleOff) {
  auto listener = platform::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  const std::string address = (*listener)->LocalEndpoint().String();
  TCPDialer dialer;
  auto conn = dialer.DialStream(Context::Background(), address);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  auto peer = (*listener)->Accept();
  ASSERT_TRUE(peer.ok());

  // The cast shows that the dialer hands out TCPConn itself and no wrapper; disorderDialer depends
  // on exactly that type.
  auto* tcp = dynamic_cast<TCPConn*>(conn->get());
  ASSERT_NE(tcp, nullptr);
  // Any nonzero value counts as on, since getsockopt need not return 1 for a flag that is set.
  EXPECT_NE(*tcp->Socket().GetIntOption(IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_EQ((*conn)->RemoteAddr().Network(), "tcp");
  EXPECT_EQ((*conn)->RemoteAddr().String(), address);
  EXPECT_EQ((*conn)->LocalAddr().String(), (*peer)->RemoteEndpoint().String());

  // Two buffers in one call must arrive as one run of bytes. Closing only the write side then
  // gives the peer its end of stream, while "back" can still travel the other way.
  ASSERT_FALSE(tcp->WriteTwo(AsBytes("he"), AsBytes("llo")).err);
  ASSERT_FALSE((*conn)->CloseWrite());
  uint8_t buf[16];
  IoResult r = (*peer)->Read(buf);
  EXPECT_EQ(text(buf, r.n), "hello");
  EXPECT_TRUE((*peer)->Read(buf).err.Is(kEndOfStream));
  ASSERT_FALSE((*peer)->Write(AsBytes("back")).err);
  r = (*conn)->Read(buf);
  EXPECT_EQ(text(buf, r.n), "back");
  EXPECT_FALSE((*conn)->Close());
}

TEST(TCPDialerTest, PassesThePlatformErrorOn) {
  auto listener = platform::TcpListener::Listen("127.0.0.1:0");
  const std::string address = (*listener)->LocalEndpoint().String();
  // The port was bound a moment ago and is closed again before the dial, so nothing listens there
  // and the connect is refused.
  ASSERT_FALSE((*listener)->Close());
  auto conn = TCPDialer().DialStream(Context::Background(), address);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Message(), "dial tcp " + address + ": connect: connection refused");
  EXPECT_EQ(conn.error().Errno(), ECONNREFUSED);
}

TEST(UDPDialerTest, ExchangesDatagramsWithADirectListener) {
  UDPListener listener("127.0.0.1:0");
  auto server = listener.ListenPacket(Context::Background());
  ASSERT_TRUE(server.ok()) << server.error().Message();
  EXPECT_EQ((*server)->LocalAddr().Network(), "udp");

  auto client = UDPDialer().DialPacket(Context::Background(), (*server)->LocalAddr().String());
  ASSERT_TRUE(client.ok()) << client.error().Message();
  EXPECT_EQ((*client)->RemoteAddr(), (*server)->LocalAddr());

  ASSERT_FALSE((*client)->Write(AsBytes("query")).err);
  uint8_t buf[64];
  PacketReadResult got = (*server)->ReadFrom(buf);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(text(buf, got.n), "query");
  // The server learns the client's address from the datagram itself, and the answer below is sent
  // to that address.
  EXPECT_EQ(got.addr, (*client)->LocalAddr());

  ASSERT_FALSE((*server)->WriteTo(AsBytes("a much longer answer"), got.addr).err);
  // The 20-byte answer meets a 4-byte buffer: 4 bytes are delivered together with
  // kDatagramTruncated, so n and err are both set.
  uint8_t small[4];
  IoResult r = (*client)->Read(small);
  EXPECT_EQ(r.n, 4u);
  EXPECT_TRUE(r.err.Is(kDatagramTruncated)) << r.err.Message();
}

TEST(UDPListenerTest, EmptyAddressBindsEveryLocalAddressOnAFreePort) {
  auto socket = UDPListener().ListenPacket(Context::Background());
  ASSERT_TRUE(socket.ok()) << socket.error().Message();
  NetAddress local = (*socket)->LocalAddr();
  EXPECT_NE(local.Port(), 0);
  // Which wildcard appears depends on whether the system gave an IPv6 or an IPv4 socket, so both
  // forms pass.
  EXPECT_TRUE(local.String() == "[::]:" + std::to_string(local.Port()) ||
              local.String() == "0.0.0.0:" + std::to_string(local.Port()))
      << local.String();
}

TEST(UDPListenerTest, WriteToAHostNameIsRefused) {
  auto socket = UDPListener("127.0.0.1:0").ListenPacket(Context::Background());
  ASSERT_TRUE(socket.ok());
  // WriteTo wants an address that is already an IP: a host name is not looked up but answered with
  // an error, and n stays 0.
  IoResult w = (*socket)->WriteTo(AsBytes("x"), *MakeNetAddr("udp", "ns.example:53"));
  EXPECT_EQ(w.n, 0u);
  EXPECT_EQ(w.err.Message(),
            "write udp " + (*socket)->LocalAddr().String() + "->ns.example:53: invalid argument");
}

}  // namespace
}  // namespace korvel::transport
