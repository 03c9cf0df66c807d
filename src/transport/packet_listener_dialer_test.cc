/*
 * Tests a dialer that binds a packet listener's socket to one remote address and hides datagrams
 * from other sources. Most cases use an in-memory socket whose incoming queue is filled beforehand
 * and whose sends and closes are recorded, so they need no network. The final case repeats the
 * filtering over real loopback UDP sockets.
 */
#include "transport/packet_listener_dialer.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "transport/direct.h"
#include "transport/make_net_addr.h"

namespace korvel::transport {
namespace {

// An unbound socket that yields scripted datagrams and records what it sends.
class ScriptedSocket final : public DatagramSocket {
 public:
  // Serves both directions: `addr` is the source of an incoming datagram and the destination of a
  // sent one.
  struct Datagram {
    std::string payload;
    NetAddress addr;
  };

  PacketReadResult ReadFrom(Bytes buf) override {
    // An exhausted script returns an error instead of blocking, so a read that skips every
    // datagram still ends.
    if (incoming.empty()) return {0, NetAddress(), kNetClosed};
    Datagram d = incoming.front();
    incoming.pop_front();
    // A payload longer than `buf` is cut and its tail is lost, since the datagram has already left
    // the queue.
    size_t n = std::min(buf.size(), d.payload.size());
    std::copy_n(d.payload.data(), n, buf.data());
    return {n, d.addr, Error()};
  }
  IoResult WriteTo(ConstBytes buf, const NetAddress& addr) override {
    sent.push_back({std::string(buf.begin(), buf.end()), addr});
    return {buf.size(), Error()};
  }
  Error Close() override {
    ++closes;
    return Error();
  }
  NetAddress LocalAddr() const override { return *MakeNetAddr("udp", "127.0.0.1:5353"); }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }

  std::deque<Datagram> incoming;
  std::vector<Datagram> sent;
  int closes = 0;
};

// Hands out the same socket on every call and keeps its own reference, so a test can script the
// socket before dialing and inspect it afterwards.
class FixedListener final : public PacketListener {
 public:
  Result<DatagramSocketPtr> ListenPacket(const Context&) override {
    // Counted before the error check, so `calls` is the number of attempts, not of sockets handed
    // out.
    ++calls;
    if (err) return err;
    return DatagramSocketPtr(socket);
  }
  std::shared_ptr<ScriptedSocket> socket = std::make_shared<ScriptedSocket>();
  Error err;
  int calls = 0;
};

// The result is dereferenced unchecked, so `address` must be a valid literal.
NetAddress udp(const char* address) { return *MakeNetAddr("udp", address); }

TEST(PacketListenerDialerTest, BoundConnSkipsDatagramsFromOtherSources) {
  auto listener = std::make_shared<FixedListener>();
  // The first two sources differ from the dialed address in the host alone and in the port alone,
  // so a filter that compared just one of the two would let one through.
  listener->socket->incoming = {
      {"other host", udp("198.18.0.2:53")},
      {"other port", udp("198.18.0.1:54")},
      {"answer", udp("198.18.0.1:53")},
      {"second answer", udp("198.18.0.1:53")},
  };
  PacketListenerDialer dialer(listener);
  // The port is given as a service name; the dialer has to resolve "domain" to 53 before it can
  // compare sources.
  auto conn = dialer.DialPacket(Context::Background(), "198.18.0.1:domain");
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  EXPECT_EQ((*conn)->RemoteAddr().String(), "198.18.0.1:53");
  EXPECT_EQ((*conn)->LocalAddr().String(), "127.0.0.1:5353");

  uint8_t buf[32];
  // One call must consume three queued datagrams: two are dropped and the third is returned.
  IoResult r = (*conn)->Read(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "answer");

  ASSERT_FALSE((*conn)->Write(AsBytes("question")).err);
  ASSERT_EQ(listener->socket->sent.size(), 1u);
  EXPECT_EQ(listener->socket->sent[0].payload, "question");
  EXPECT_EQ(listener->socket->sent[0].addr, udp("198.18.0.1:53"));

  // The socket's own calls stay reachable and are not filtered.
  auto* socket = dynamic_cast<DatagramSocket*>(conn->get());
  ASSERT_NE(socket, nullptr);
  // This takes the last queued datagram, which the closed-socket read further down relies on.
  PacketReadResult any = socket->ReadFrom(buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), any.n), "second answer");
  ASSERT_FALSE(socket->WriteTo(AsBytes("elsewhere"), udp("198.18.0.9:9")).err);
  // Index 1, because the bound write of "question" is already at index 0.
  EXPECT_EQ(listener->socket->sent[1].addr, udp("198.18.0.9:9"));

  // A read error ends the read, with no datagram left to skip.
  EXPECT_TRUE((*conn)->Read(buf).err.Is(kNetClosed));
  ASSERT_FALSE((*conn)->Close());
  EXPECT_EQ(listener->socket->closes, 1);
}

TEST(PacketListenerDialerTest, BadAddressFailsBeforeAnySocketIsOpened) {
  auto listener = std::make_shared<FixedListener>();
  PacketListenerDialer dialer(listener);
  auto conn = dialer.DialPacket(Context::Background(), "no-port");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Message(), "address no-port: missing port in address");
  // The address must be parsed before the listener is asked, or a bad address would cost a socket
  // that someone has to close.
  EXPECT_EQ(listener->calls, 0);
}

TEST(PacketListenerDialerTest, ListenerFailureIsWrapped) {
  auto listener = std::make_shared<FixedListener>();
  Error cause = Error::New("no sockets left");
  listener->err = cause;
  PacketListenerDialer dialer(listener);
  auto conn = dialer.DialPacket(Context::Background(), "198.18.0.1:53");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Message(), "could not create PacketConn: no sockets left");
  // The message alone could be built from text; this checks that the original error can still be
  // matched through the wrapper.
  EXPECT_TRUE(conn.error().Is(cause));
}

TEST(PacketListenerDialerTest, WorksOverTheDirectListenerOnLoopback) {
  // Port 0 lets the system pick a free port, so the two sockets below share a host and differ only
  // in port.
  UDPListener peer_listener("127.0.0.1:0");
  auto peer = peer_listener.ListenPacket(Context::Background());
  auto stranger = peer_listener.ListenPacket(Context::Background());
  ASSERT_TRUE(peer.ok() && stranger.ok());

  PacketListenerDialer dialer(std::make_shared<UDPListener>("127.0.0.1:0"));
  auto conn = dialer.DialPacket(Context::Background(), (*peer)->LocalAddr().String());
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  // The peer learns where to reply from the source of this datagram.
  ASSERT_FALSE((*conn)->Write(AsBytes("hello")).err);

  uint8_t buf[32];
  PacketReadResult got = (*peer)->ReadFrom(buf);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.addr, (*conn)->LocalAddr());

  // The stranger's datagram is sent first and must be skipped.
  ASSERT_FALSE((*stranger)->WriteTo(AsBytes("noise"), got.addr).err);
  ASSERT_FALSE((*peer)->WriteTo(AsBytes("reply"), got.addr).err);
  // If the reply is lost or wrongly skipped, the test fails after ten seconds instead of hanging.
  ASSERT_FALSE((*conn)->SetReadDeadline(Clock::now() + std::chrono::seconds(10)));
  IoResult r = (*conn)->Read(buf);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "reply");
  EXPECT_FALSE((*conn)->Close());
  EXPECT_FALSE((*peer)->Close());
  EXPECT_FALSE((*stranger)->Close());
}

}  // namespace
}  // namespace korvel::transport
