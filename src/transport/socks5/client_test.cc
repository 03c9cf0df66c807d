/*
 * Tests the SOCKS5 client against a proxy whose answers are written into a socket pair before the
 * client speaks, which needs no second thread. A test then dials or listens, and compares the
 * bytes the client sent, the error text and whether the connection was closed. Association adds a
 * datagram pair as the relay, so that tests can exchange UDP packets with the socket from
 * ListenPacket.
 */
#include "transport/socks5/client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/peer_socket_pair.h"
#include "transport/make_net_addr.h"

namespace korvel::socks5 {
namespace {

using Bytestring = std::vector<uint8_t>;

// Takes ints so that a run-time value such as `code` can stand in the braces; a list of uint8_t
// would reject it as a narrowing conversion.
Bytestring bytes(std::initializer_list<int> values) {
  Bytestring out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

Bytestring operator+(Bytestring a, const Bytestring& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytestring text(std::string_view s) { return Bytestring(s.begin(), s.end()); }

// The proxy's choice of method: version 5, method 0 for no authentication.
const Bytestring kNoAuth = bytes({5, 0});
const Bytestring kSucceededV4 = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34});

// A scripted proxy: its answers are queued in the socketpair before the client
// speaks, so the client finds them as soon as it reads.
struct ScriptedProxy {
  testing::SocketPairConnPtr client_end;
  testing::SocketPairConnPtr proxy;
  std::shared_ptr<Client> client;

  explicit ScriptedProxy(const Bytestring& answers, bool close_after = true) {
    std::tie(client_end, proxy) = testing::MakeStreamPair();
    client_end->SetAddresses(
        transport::NetAddress::Ip("tcp", *IpAddress::Parse("127.0.0.1"), 40000),
        transport::NetAddress::Ip("tcp", *IpAddress::Parse("127.0.0.9"), 1080));
    client = NewClient(std::make_shared<testing::FixedStreamEndpoint>(client_end));
    if (!answers.empty()) {
      EXPECT_FALSE(proxy->Write(answers).err);
    }
    // With the proxy's side half-closed, a client that reads past the script gets an end of stream
    // instead of waiting. Tests that write from the proxy later pass false.
    if (close_after) {
      EXPECT_FALSE(proxy->CloseWrite());
    }
  }

  // Everything the client has sent, once it has closed or half-closed.
  Bytestring Received(size_t n) {
    Bytestring buf(n);
    // Asks for exactly n bytes, so n must not exceed what the client sent; anything beyond n stays
    // unread.
    EXPECT_FALSE(ReadFull(*proxy, buf).err);
    return buf;
  }
};

// The 21 bytes are a 3-byte greeting and an 18-byte request: 3 bytes of header, the type, the
// length 11, the name and the port, where 443 is 1 * 256 + 187. One write call shows that the
// request does not wait for the proxy's choice of method. The script leaves the proxy's side open
// because "hi" follows through the tunnel.
TEST(Socks5Request, GreetingAndRequestGoOutInOneWrite) {
  ScriptedProxy p(kNoAuth + kSucceededV4, false);
  Result<transport::StreamConnPtr> conn =
      p.client->DialStream(Context::Background(), "example.com:443");
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(p.client_end->WriteCalls(), 1u);
  EXPECT_EQ(p.Received(21),
            bytes({5, 1, 0, 5, 1, 0, 3, 11}) + text("example.com") + bytes({1, 187}));
  // The tunnel is the proxy connection itself.
  ASSERT_FALSE(p.proxy->Write(text("hi")).err);
  Bytestring buf(2);
  ASSERT_FALSE(ReadFull(**conn, buf).err);
  EXPECT_EQ(buf, text("hi"));
}

TEST(Socks5Request, CredentialsTravelInTheSameWrite) {
  // The proxy picks method 2 and then accepts the login with version 1, status 0.
  ScriptedProxy p(bytes({5, 2, 1, 0}) + kSucceededV4, false);
  ASSERT_FALSE(p.client->SetCredentials("u", "p"));
  ASSERT_TRUE(p.client->DialStream(Context::Background(), "192.0.2.1:80"));
  EXPECT_EQ(p.client_end->WriteCalls(), 1u);
  // 18 bytes: the greeting takes 3 and offers method 2 alone, the login takes 5, and the request
  // for an IPv4 address takes 10.
  EXPECT_EQ(p.Received(18), bytes({5, 1, 2, 1, 1, 'u', 1, 'p', 5, 1, 0, 1, 192, 0, 2, 1, 0, 80}));
}

// The mapped address has to go out as type 1 with 4 address bytes, the other as type 4 with 16.
// The 6 bytes in front of either are the greeting and the request header.
TEST(Socks5Request, IPv4MappedAndIPv6DestinationsUseTheirTypes) {
  struct Case {
    std::string destination;
    Bytestring address;
  };
  const Case cases[] = {
      {"[::ffff:192.0.2.1]:80", bytes({1, 192, 0, 2, 1, 0, 80})},
      {"[2001:db8::1]:80",
       bytes({4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    ScriptedProxy p(kNoAuth + kSucceededV4);
    ASSERT_TRUE(p.client->DialStream(Context::Background(), c.destination));
    EXPECT_EQ(p.Received(6 + c.address.size()), bytes({5, 1, 0, 5, 1, 0}) + c.address);
  }
}

// Each script stops at the faulty answer and the proxy half-closes, so reading further meets the
// end of the stream. The wanted texts keep two endings apart: "EOF" when the next answer has no
// bytes at all, and "unexpected EOF" when it breaks off partway. The refusals are 3 bytes long,
// which shows that the reply code is judged before a bound address is read.
TEST(Socks5Request, EveryBadAnswerFailsTheDialAndClosesTheConnection) {
  struct Case {
    std::string name;
    Bytestring answers;
    bool credentials;
    std::string want;
  };
  const Case cases[] = {
      {"no acceptable method", bytes({5, 255}), false,
       "unsupported SOCKS authentication method 255. Expected 2"},
      {"wrong version", bytes({4, 0}), false, "invalid protocol version 4. Expected 5"},
      {"password asked though none offered", bytes({5, 2}), false,
       "proxy requires username/password authentication, but none was configured"},
      {"authentication refused", bytes({5, 2, 1, 1}), true, "authentication failed: 1"},
      {"wrong authentication version", bytes({5, 2, 2, 0}), true,
       "invalid authentication version 2. Expected 1"},
      {"refused destination", kNoAuth + bytes({5, 5, 0}), false, "connection refused"},
      {"unknown reply code", kNoAuth + bytes({5, 9, 0}), false, "reply code 9"},
      {"reply of another version", kNoAuth + bytes({4, 0, 0}), false,
       "invalid protocol version 4. Expected 5"},
      {"method reply cut short", bytes({5}), false,
       "failed to read method server response: unexpected EOF"},
      {"nothing after the method", kNoAuth, false, "failed to read connect server response: EOF"},
      {"authentication status cut short", bytes({5, 2, 1}), true,
       "failed to read authentication version and status: unexpected EOF"},
      {"request reply cut short", kNoAuth + bytes({5, 0}), false,
       "failed to read connect server response: unexpected EOF"},
      {"unknown bound address type", kNoAuth + bytes({5, 0, 0, 9}), false,
       "failed to read bound address: unrecognized address type"},
      {"bound address cut short", kNoAuth + bytes({5, 0, 0, 1, 127, 0}), false,
       "failed to read bound address: unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProxy p(c.answers);
    // Credentials are set just for the cases that go on to the login; without them, method 2 fails
    // earlier with a message of its own.
    if (c.credentials) {
      ASSERT_FALSE(p.client->SetCredentials("user", "pass"));
    }
    Result<transport::StreamConnPtr> conn = p.client->DialStream(Context::Background(), "a.b:1");
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Message(), c.want);
    EXPECT_TRUE(p.client_end->Closed());
  }
}

TEST(Socks5Request, ReplyCodesHaveTheirMessages) {
  // Entry 0 is a filler that lets the reply code serve as the index; code 0 means success and is
  // not tried.
  const char* messages[] = {"",
                            "general SOCKS server failure",
                            "connection not allowed by ruleset",
                            "network unreachable",
                            "host unreachable",
                            "connection refused",
                            "TTL expired",
                            "command not supported",
                            "address type not supported"};
  for (int code = 1; code <= 8; ++code) {
    ScriptedProxy p(kNoAuth + bytes({5, code, 0}));
    EXPECT_EQ(p.client->DialStream(Context::Background(), "a.b:1").error().Message(),
              messages[code]);
  }
}

// The connection to the proxy is already open when the name turns out to be one byte too long, so
// zero write calls show that encoding comes before sending.
TEST(Socks5Request, UnencodableDestinationFailsBeforeAnythingIsSent) {
  ScriptedProxy p({});
  Result<transport::StreamConnPtr> conn =
      p.client->DialStream(Context::Background(), std::string(256, 'a') + ":80");
  EXPECT_EQ(conn.error().Message(),
            "failed to create SOCKS5 address: domain name length = 256 is over 255");
  EXPECT_EQ(p.client_end->WriteCalls(), 0u);
}

TEST(Socks5Client, EndpointFailureIsWrapped) {
  // An endpoint built on a null connection fails the connect, so the test sees the client's prefix
  // in front of the endpoint's own message.
  auto client = NewClient(std::make_shared<testing::FixedStreamEndpoint>(nullptr));
  EXPECT_EQ(client->DialStream(Context::Background(), "a.b:1").error().Message(),
            "could not connect to SOCKS5 proxy: endpoint already used");
}

// The first two rows have a fault in both fields, and the username's is the one reported. The last
// row puts both at the limit of 255 bytes, where the empty message means success.
TEST(Socks5Client, CredentialsAreCheckedInOrder) {
  struct Case {
    std::string user, password, want;
  };
  const Case cases[] = {
      {std::string(256, 'u'), "", "username exceeds 255 bytes"},
      {"", std::string(256, 'p'), "username must be at least 1 byte"},
      {"u", std::string(256, 'p'), "password exceeds 255 bytes"},
      {"u", "", "password must be at least 1 byte"},
      {std::string(255, 'u'), std::string(255, 'p'), ""},
  };
  for (const Case& c : cases) {
    auto client = NewClient(std::make_shared<testing::FixedStreamEndpoint>(nullptr));
    EXPECT_EQ(client->SetCredentials(c.user, c.password).Message(), c.want);
  }
}

// Records the relay address it is asked for and hands out one datagram pair end.
class RecordingPacketDialer final : public transport::PacketDialer {
 public:
  explicit RecordingPacketDialer(transport::ConnPtr conn) : conn_(std::move(conn)) {}
  // Keeps handing out the same shared connection, which lets a test fetch the one the socket uses.
  // A null connection plays the relay that cannot be reached.
  Result<transport::ConnPtr> DialPacket(const Context&, std::string_view address) override {
    dialed = std::string(address);
    if (!conn_) return Error::New("no route to relay");
    return conn_;
  }
  std::string dialed;

 private:
  transport::ConnPtr conn_;
};

struct Association {
  ScriptedProxy proxy;
  testing::SocketPairConnPtr relay;
  std::shared_ptr<RecordingPacketDialer> dialer;
  transport::DatagramSocketPtr socket;

  // `bound_address` completes the success reply, from its type byte through its port. The proxy's
  // side stays open, as the control connection of a live association would.
  explicit Association(const Bytestring& bound_address)
      : proxy(kNoAuth + bytes({5, 0, 0}) + bound_address, false) {
    auto [client_end, relay_end] = testing::MakeDatagramPair();
    relay = relay_end;
    dialer = std::make_shared<RecordingPacketDialer>(client_end);
    proxy.client->EnablePacket(dialer);
    Result<transport::DatagramSocketPtr> s = proxy.client->ListenPacket(Context::Background());
    EXPECT_TRUE(s) << s.error().Message();
    // On failure the socket stays null, and the tests assert on it before they use it.
    if (s) socket = *s;
  }
};

TEST(Socks5Associate, UnspecifiedRelayAddressMeansTheProxysOwn) {
  struct Case {
    Bytestring bound;
    std::string want;
  };
  const Case cases[] = {
      {bytes({1, 0, 0, 0, 0, 0x13, 0x88}), "127.0.0.9:5000"},
      {bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x13, 0x88}), "127.0.0.9:5000"},
      {bytes({1, 10, 0, 0, 1, 0x1b, 0x58}), "10.0.0.1:7000"},
      {bytes({3, 5, 'r', 'e', 'l', 'a', 'y', 0x1b, 0x58}), "relay:7000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Association a(c.bound);
    ASSERT_TRUE(a.socket);
    EXPECT_EQ(a.dialer->dialed, c.want);
    // Covers the greeting and the first 7 bytes of the request, where command 3 asks for UDP; the
    // last 3 bytes of the zero address and port stay unread.
    EXPECT_EQ(a.proxy.Received(10), bytes({5, 1, 0, 5, 3, 0, 1, 0, 0, 0}));
  }
}

// The association itself succeeds here and the relay dial fails, so the control connection must
// not be left open.
TEST(Socks5Associate, RelayDialFailureClosesTheControlConnection) {
  ScriptedProxy p(kNoAuth + bytes({5, 0, 0, 1, 0, 0, 0, 0, 0x13, 0x88}), false);
  p.client->EnablePacket(std::make_shared<RecordingPacketDialer>(nullptr));
  Result<transport::DatagramSocketPtr> s = p.client->ListenPacket(Context::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "could not connect to packet endpoint: no route to relay");
  EXPECT_TRUE(p.client_end->Closed());
}

TEST(Socks5Associate, DatagramsCarryTheHeader) {
  Association a(bytes({1, 127, 0, 0, 1, 0x13, 0x88}));
  ASSERT_TRUE(a.socket);
  IoResult w = a.socket->WriteTo(text("ping"), *transport::MakeNetAddr("udp", "192.0.2.1:53"));
  ASSERT_FALSE(w.err);
  // The count covers the payload's 4 bytes and leaves out the 10-byte header: two reserved bytes,
  // the fragment number and a 7-byte IPv4 address.
  EXPECT_EQ(w.n, 4u);
  Bytestring got(100);
  IoResult r = a.relay->Read(got);
  got.resize(r.n);
  EXPECT_EQ(got, bytes({0, 0, 0, 1, 192, 0, 2, 1, 0, 53}) + text("ping"));

  // The answer names its sender with type 3, and the name comes back as text in the source
  // address. The buffer holds just the 4 payload bytes, so the header must not need room in it.
  ASSERT_FALSE(a.relay->Write(bytes({0, 0, 0, 3, 3, 'd', 'n', 's', 0, 53}) + text("pong")).err);
  Bytestring buf(4);
  transport::PacketReadResult answer = a.socket->ReadFrom(buf);
  ASSERT_FALSE(answer.err) << answer.err.Message();
  EXPECT_EQ(buf, text("pong"));
  EXPECT_EQ(answer.addr.String(), "dns:53");
}

// Ten bytes is the shortest packet accepted, the size of an IPv4 header. The four cases after the
// first have exactly that length, so they get past the size check and fail at the field they are
// named after. In the last, two payload bytes meet a buffer of one.
TEST(Socks5Associate, MalformedDatagramsFailOneReadEach) {
  struct Case {
    std::string name;
    Bytestring datagram;
    size_t buffer;
    std::string want;
  };
  const Case cases[] = {
      {"nine bytes", bytes({0, 0, 0, 1, 1, 2, 3, 4, 0}), 100,
       "invalid SOCKS5 UDP packet: too short"},
      {"reserved bytes set", bytes({0, 1, 0, 1, 1, 2, 3, 4, 0, 1}), 100,
       "invalid reserved bytes: expected 0x0000, got 0x00x1"},
      {"fragment", bytes({0, 0, 1, 1, 1, 2, 3, 4, 0, 1}), 100, "fragmentation is not supported"},
      {"unknown type", bytes({0, 0, 0, 7, 1, 2, 3, 4, 0, 1}), 100,
       "failed to read address: unrecognized address type"},
      {"address cut short", bytes({0, 0, 0, 4, 1, 2, 3, 4, 0, 1}), 100,
       "failed to read address: unexpected EOF"},
      {"buffer one byte short", bytes({0, 0, 0, 1, 1, 2, 3, 4, 0, 1, 'a', 'b'}), 1, "short buffer"},
  };
  Association a(bytes({1, 127, 0, 0, 1, 0x13, 0x88}));
  ASSERT_TRUE(a.socket);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(a.relay->Write(c.datagram).err);
    Bytestring buf(c.buffer);
    transport::PacketReadResult r = a.socket->ReadFrom(buf);
    EXPECT_EQ(r.err.Message(), c.want);
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(r.addr.empty());
  }
  // All the bad packets went through this same socket, so a good one that is still delivered shows
  // that they cost one read each.
  ASSERT_FALSE(a.relay->Write(bytes({0, 0, 0, 1, 1, 2, 3, 4, 0, 1, 'o', 'k'})).err);
  Bytestring buf(2);
  transport::PacketReadResult r = a.socket->ReadFrom(buf);
  ASSERT_FALSE(r.err) << "the socket stays usable";
  EXPECT_EQ(r.addr.String(), "1.2.3.4:1");
}

TEST(Socks5Associate, CloseClosesBothAndReportsAFailure) {
  Association a(bytes({1, 127, 0, 0, 1, 0x13, 0x88}));
  ASSERT_TRUE(a.socket);
  // Close the datagram connection behind the socket's back so its Close fails.
  auto datagram = std::dynamic_pointer_cast<testing::SocketPairConn>(
      a.dialer->DialPacket(Context::Background(), "x").value());
  ASSERT_FALSE(datagram->Close());
  Error err = a.socket->Close();
  EXPECT_EQ(err.Message(), "use of closed network connection");
  EXPECT_TRUE(a.proxy.client_end->Closed());
}

}  // namespace
}  // namespace korvel::socks5
