/*
 * Tests the datagram format alone and then the socket built on it. The socket tests use a
 * connected pair: the fixture plays the server, opening what the socket sent or sealing
 * hand-written plaintext for it to read. Expected plaintexts are spelled out byte by byte in the
 * SOCKS5 address form, so a change in the layout shows up even if writing and reading still agree
 * with each other.
 */
#include "transport/shadowsocks/packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/peer_socket_pair.h"
#include "transport/shadowsocks/packet_listener.h"

namespace korvel::shadowsocks {
namespace {

using transport::NetAddress;

// This cipher has a 32-byte salt and a 16-byte tag, which the sizes written out below depend on.
EncryptionKeyPtr testKey() { return *NewEncryptionKey("chacha20-ietf-poly1305", "udp secret"); }

// A listener whose one socket talks to `server`, the test's end of a datagram pair.
struct Fixture {
  EncryptionKeyPtr key = testKey();
  testing::SocketPairConnPtr server;
  transport::DatagramSocketPtr socket;

  Fixture() {
    auto [client_end, server_end] = testing::MakeDatagramPair();
    server = server_end;
    auto listener =
        *NewPacketListener(std::make_shared<testing::FixedPacketEndpoint>(client_end), key);
    socket = *listener->ListenPacket(Context::Background());
  }

  // What the server received, opened.
  std::vector<uint8_t> ReceiveAtServer() {
    // Larger than the biggest possible UDP datagram, so the read cannot cut one short.
    std::vector<uint8_t> buf(70000);
    IoResult r = server->Read(buf);
    EXPECT_FALSE(r.err);
    Result<Bytes> plain = Unpack(Bytes(), Bytes(buf.data(), r.n), *key);
    EXPECT_TRUE(plain) << plain.error().Message();
    return plain ? std::vector<uint8_t>(plain->begin(), plain->end()) : std::vector<uint8_t>{};
  }

  // The key is a parameter so that a test can also seal with one the socket does not hold.
  void SendFromServer(std::vector<uint8_t> plaintext, const EncryptionKey& with) {
    // Exactly salt, plaintext and tag, with no spare byte.
    std::vector<uint8_t> buf(32 + plaintext.size() + 16);
    Result<Bytes> packet = PackSalt(buf, plaintext, with, *RandomSaltGenerator());
    ASSERT_TRUE(packet);
    ASSERT_FALSE(server->Write(*packet).err);
  }
};

TEST(PackSalt, EveryDatagramHasItsOwnSaltAndOpensAgain) {
  EncryptionKeyPtr key = testKey();
  std::vector<uint8_t> a(100), b(100);
  Result<Bytes> pa = PackSalt(a, AsBytes("same"), *key, *RandomSaltGenerator());
  Result<Bytes> pb = PackSalt(b, AsBytes("same"), *key, *RandomSaltGenerator());
  ASSERT_TRUE(pa && pb);
  EXPECT_EQ(pa->size(), 32u + 4 + 16);
  // Text and key are the same in both packets, so a difference can come only from the salt.
  EXPECT_NE(std::vector<uint8_t>(pa->begin(), pa->end()),
            std::vector<uint8_t>(pb->begin(), pb->end()));
  Result<Bytes> plain = Unpack(Bytes(), *pa, *key);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "same");

  // Opens the second packet into a separate buffer, where the calls above pass an empty one.
  std::vector<uint8_t> dst(4 + 16);
  plain = Unpack(dst, *pb, *key);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "same");
}

TEST(Unpack, RefusesMalformedDatagrams) {
  EncryptionKeyPtr key = testKey();
  // One byte short of a salt, and a whole salt followed by one byte less than a tag: each sits
  // just below its limit.
  std::vector<uint8_t> short_packet(31), no_tag(32 + 15);
  EXPECT_EQ(Unpack(Bytes(), short_packet, *key).error().Message(), "short packet");
  EXPECT_EQ(Unpack(Bytes(), no_tag, *key).error(), kUnexpectedEOF);
  // Long enough to pass both length checks, so the authentication itself has to refuse it.
  std::vector<uint8_t> garbage(32 + 16 + 4, 0xab);
  EXPECT_EQ(Unpack(Bytes(), garbage, *key).error().Message(), "message authentication failed");
}

TEST(PacketConn, DatagramCarriesItsDestinationAndTheAnswerItsSource) {
  Fixture f;
  IoResult w = f.socket->WriteTo(AsBytes("query"),
                                 NetAddress::Ip("udp", *IpAddress::Parse("192.0.2.7"), 53));
  ASSERT_FALSE(w.err) << w.err.Message();
  EXPECT_EQ(w.n, 5u);
  // Type 1 is IPv4: four address bytes, then the port with its high byte first, then the payload.
  EXPECT_EQ(f.ReceiveAtServer(),
            (std::vector<uint8_t>{1, 192, 0, 2, 7, 0, 53, 'q', 'u', 'e', 'r', 'y'}));

  // Type 4 is IPv6: sixteen address bytes, port 53 and the payload "ok".
  f.SendFromServer({4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53, 'o', 'k'},
                   *f.key);
  std::vector<uint8_t> buf(100);
  transport::PacketReadResult r = f.socket->ReadFrom(buf);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + r.n), "ok");
  EXPECT_EQ(r.addr.String(), "[2001:db8::1]:53");
  EXPECT_EQ(r.addr.Network(), "udp");
}

TEST(PacketConn, HostNameDestinationsAndSourcesKeepTheName) {
  Fixture f;
  ASSERT_FALSE(f.socket->WriteTo(AsBytes("x"), NetAddress::Domain("udp", "dns.example:53")).err);
  // Type 3 is a host name, preceded by its length in one byte; "dns.example" has 11 characters.
  std::vector<uint8_t> expected = {3, 11};
  for (char c : std::string("dns.example")) expected.push_back(static_cast<uint8_t>(c));
  expected.insert(expected.end(), {0, 53, 'x'});
  EXPECT_EQ(f.ReceiveAtServer(), expected);

  // The same bytes serve as an answer, since both directions put the address in the same form. The
  // name must come back as a name, not resolved to an IP.
  f.SendFromServer(expected, *f.key);
  std::vector<uint8_t> buf(10);
  transport::PacketReadResult r = f.socket->ReadFrom(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.addr.String(), "dns.example:53");
  EXPECT_FALSE(r.addr.IsIp());
}

TEST(PacketConn, BadAnswersFailOneReadAndTheSocketStaysUsable) {
  struct Case {
    std::string name;
    std::vector<uint8_t> plaintext;
    std::string want;
  };
  // These are sealed with the right key, so they open correctly and fail only when the address is
  // parsed. The second, for example, announces IPv4 but has three of the six bytes that address
  // and port need.
  const Case cases[] = {
      {"unknown address type", {2, 1, 2, 3, 4, 0, 53}, "failed to read source address"},
      {"address cut short", {1, 127, 0, 0}, "failed to read source address"},
      {"empty plaintext", {}, "failed to read source address"},
      {"name length byte missing", {3}, "failed to read source address"},
  };
  Fixture f;
  std::vector<uint8_t> buf(100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.SendFromServer(c.plaintext, *f.key);
    EXPECT_EQ(f.socket->ReadFrom(buf).err.Message(), c.want);
  }
  // The plaintext is well formed here and only the key differs, so the error must come from
  // opening the datagram, before any address is looked at.
  EncryptionKeyPtr other = *NewEncryptionKey("chacha20-ietf-poly1305", "another secret");
  f.SendFromServer({1, 127, 0, 0, 1, 0, 53, 'x'}, *other);
  EXPECT_EQ(f.socket->ReadFrom(buf).err.Message(), "message authentication failed");

  // The same socket has now failed five reads, and a good datagram must still get through.
  f.SendFromServer({1, 127, 0, 0, 1, 0, 53, 'f', 'i', 'n', 'e'}, *f.key);
  transport::PacketReadResult r = f.socket->ReadFrom(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.n, 4u);
  EXPECT_EQ(r.addr.String(), "127.0.0.1:53");
}

TEST(PacketConn, SmallCallerBufferGetsTheFirstPartAndShortBuffer) {
  Fixture f;
  f.SendFromServer({1, 10, 0, 0, 1, 0, 7, 'a', 'b', 'c', 'd'}, *f.key);
  // One byte less than the payload of four.
  std::vector<uint8_t> buf(3);
  transport::PacketReadResult r = f.socket->ReadFrom(buf);
  EXPECT_EQ(r.err, kShortBuffer);
  EXPECT_EQ(r.n, 3u);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "abc");
  EXPECT_EQ(r.addr.String(), "10.0.0.1:7");
}

TEST(PacketConn, OversizedDatagramIsRefusedAndNotSent) {
  Fixture f;
  const auto dest = NetAddress::Ip("udp", *IpAddress::Parse("127.0.0.1"), 9);
  // salt 32 + address 7 + payload + tag 16 must fit in 16384 bytes.
  std::vector<uint8_t> fits(16384 - 32 - 7 - 16), too_big(fits.size() + 1);
  // The refused datagram goes first: had it been sent, the server would read it before the fitting
  // one and the size check below would fail. The payloads are 16330 and 16329 bytes.
  EXPECT_EQ(f.socket->WriteTo(too_big, dest).err, kShortBuffer);
  ASSERT_FALSE(f.socket->WriteTo(fits, dest).err);
  EXPECT_EQ(f.ReceiveAtServer().size(), 7 + fits.size()) << "only the fitting datagram arrived";
}

TEST(PacketConn, UnencodableDestinationFails) {
  Fixture f;
  // A name's length has to fit in one byte, so 300 characters cannot be encoded.
  Error err =
      f.socket->WriteTo(AsBytes("x"), NetAddress::Domain("udp", std::string(300, 'a') + ":1")).err;
  EXPECT_EQ(err.Message(), "failed to parse target address");
}

TEST(PacketListener, ChecksItsArgumentsAndWrapsEndpointFailures) {
  EXPECT_EQ(NewPacketListener(nullptr, testKey()).error().Message(),
            "argument endpoint must not be nil");
  auto [a, b] = testing::MakeDatagramPair();
  auto endpoint = std::make_shared<testing::FixedPacketEndpoint>(a);
  EXPECT_EQ(NewPacketListener(endpoint, nullptr).error().Message(), "argument key must not be nil");
  auto listener = *NewPacketListener(endpoint, testKey());
  // Uses up the endpoint's only connection, so that the next call meets a failure from the
  // endpoint itself and shows the text ListenPacket puts in front.
  ASSERT_TRUE(listener->ListenPacket(Context::Background()));
  EXPECT_EQ(listener->ListenPacket(Context::Background()).error().Message(),
            "could not connect to endpoint: endpoint already used");
}

}  // namespace
}  // namespace korvel::shadowsocks
