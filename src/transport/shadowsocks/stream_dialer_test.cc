/*
 * Tests how a dialed stream sends its destination address: together with the first data, alone
 * once the wait is over, or at a half-close, whichever comes first. The fixture hands the dialer
 * one end of a socket pair and decrypts the other end chunk by chunk, so a test sees both what was
 * sent and how it was divided. Counting the write calls on the client end shows whether the pieces
 * left together. The remaining tests cover the answer direction and dials that fail.
 */
#include "transport/shadowsocks/stream_dialer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/io.h"
#include "tests/support/peer_socket_pair.h"
#include "transport/shadowsocks/stream_reader.h"
#include "transport/shadowsocks/stream_writer.h"

namespace korvel::shadowsocks {
namespace {

using namespace std::chrono_literals;

// Far longer than a test runs, so the delayed flush cannot be what sent the address.
constexpr Duration kNever = std::chrono::hours(1);

// A dialer whose one stream reaches `server`, the test's end of a socketpair.
struct Fixture {
  EncryptionKeyPtr key = *NewEncryptionKey("aes-256-gcm", "stream secret");
  testing::SocketPairConnPtr client_end;
  testing::SocketPairConnPtr server;
  std::shared_ptr<StreamDialer> dialer;

  Fixture() {
    std::tie(client_end, server) = testing::MakeStreamPair();
    dialer = *NewStreamDialer(std::make_shared<testing::FixedStreamEndpoint>(client_end), key);
  }

  // The server's view of the client-to-server direction, one chunk per call.
  std::string NextChunk() {
    // Kept across calls because the salt comes only once, at the start of the stream, and the
    // reader's counter must advance with each block it opens.
    if (!server_reader) server_reader.emplace(server, key);
    Result<ConstBytes> chunk = server_reader->ReadChunk();
    // Errors are returned as text in angle brackets, so a test can compare the end of the stream
    // like any other chunk.
    if (!chunk) return "<" + chunk.error().Message() + ">";
    return std::string(chunk->begin(), chunk->end());
  }

  std::optional<ChunkReader> server_reader;
};

// Builds the SOCKS5 form of a host name: type 3, length, name, then the port with its high byte
// first. Port 80 becomes the bytes 0 and 80.
std::string addressOf(std::string_view host, uint16_t port) {
  std::string out = {3, static_cast<char>(host.size())};
  out += host;
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xff);
  return out;
}

TEST(StreamDialer, FirstWriteCarriesSaltAddressAndDataInOneWrite) {
  Fixture f;
  f.dialer->SetClientDataWait(kNever);
  Result<transport::StreamConnPtr> conn =
      f.dialer->DialStream(Context::Background(), "web.example:80");
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(f.client_end->WriteCalls(), 0u) << "nothing is sent before the first data";
  ASSERT_FALSE((*conn)->Write(AsBytes("GET /")).err);
  // Still a single call, so salt, address and data left together; the next check shows that
  // address and data even share a chunk.
  EXPECT_EQ(f.client_end->WriteCalls(), 1u);
  EXPECT_EQ(f.NextChunk(), addressOf("web.example", 80) + "GET /");
  (*conn)->Close();
}

TEST(StreamDialer, SilentStreamSendsTheAddressAloneAfterTheWait) {
  Fixture f;
  f.dialer->SetClientDataWait(1ms);
  Result<transport::StreamConnPtr> conn =
      f.dialer->DialStream(Context::Background(), "10.1.2.3:443");
  ASSERT_TRUE(conn);
  // The server sees the address without the client writing anything.
  EXPECT_EQ(f.NextChunk(), std::string("\x01\x0a\x01\x02\x03\x01\xbb", 7));
  // The address has already gone, so this chunk must hold the data and nothing else.
  ASSERT_FALSE((*conn)->Write(AsBytes("later")).err);
  EXPECT_EQ(f.NextChunk(), "later");
  (*conn)->Close();
}

TEST(StreamDialer, HalfCloseBeforeTheWaitStillDeliversTheAddress) {
  Fixture f;
  f.dialer->SetClientDataWait(kNever);
  Result<transport::StreamConnPtr> conn =
      f.dialer->DialStream(Context::Background(), "[2001:db8::5]:8080");
  ASSERT_TRUE(conn);
  // With no data written and the wait set to an hour, only the half-close can push the address
  // out.
  ASSERT_FALSE((*conn)->CloseWrite());
  // Type 4, then the sixteen bytes of 2001:db8::5, where eleven zeros stand between b8 and 05.
  // Port 8080 is 0x1f90.
  std::string expected = {4, 0x20, 0x01, 0x0d, static_cast<char>(0xb8)};
  expected += std::string(11, '\0');
  expected += {5, 0x1f, static_cast<char>(0x90)};
  EXPECT_EQ(f.NextChunk(), expected);
  // The end comes after a whole chunk, which shows the address was flushed before the connection
  // was half-closed.
  EXPECT_EQ(f.NextChunk(), "<EOF>");
  (*conn)->Close();
}

TEST(StreamDialer, ReadsTheServersAnswerAndCopiesInBothDirections) {
  Fixture f;
  // No delayed flush left to fire after the test, when the process may already
  // be tearing down what it would touch.
  f.dialer->SetClientDataWait(kNever);
  Result<transport::StreamConnPtr> conn =
      f.dialer->DialStream(Context::Background(), "a.example:1");
  ASSERT_TRUE(conn);
  Writer server_writer(f.server, f.key);
  ASSERT_FALSE(server_writer.Write(AsBytes("answer")).err);
  // Ends the answer cleanly; without it the copy below would keep waiting for more.
  ASSERT_FALSE(f.server->CloseWrite());

  class Sink final : public korvel::Writer {
   public:
    IoResult Write(ConstBytes b) override {
      text.append(b.begin(), b.end());
      return {b.size(), Error()};
    }
    std::string text;
  } sink;
  IoResult copied = Copy(sink, **conn);
  ASSERT_FALSE(copied.err) << copied.err.Message();
  EXPECT_EQ(sink.text, "answer");
  (*conn)->Close();
}

TEST(StreamDialer, RefusesDestinationsItCannotEncode) {
  // In order: no port, a port above 65535, a port that is not a number, and a name one character
  // longer than its length byte can express.
  for (std::string address : {std::string("no-port"), std::string("host:99999"),
                              std::string("host:http"), std::string(256, 'n') + ":80"}) {
    SCOPED_TRACE(address);
    Fixture f;
    Result<transport::StreamConnPtr> conn = f.dialer->DialStream(Context::Background(), address);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Message(), "failed to parse target address");
    EXPECT_FALSE(f.client_end->Closed()) << "the endpoint was not even asked";
  }
}

TEST(StreamDialer, TooLongPrefixFailsEveryDialAndClosesTheConnection) {
  Fixture f;
  // The salt for aes-256-gcm is 32 bytes, so this prefix is one too long. The failure appears only
  // when the address is written, after the endpoint has connected, so the dialer has to close that
  // connection itself.
  f.dialer->SetSaltGenerator(NewPrefixSaltGenerator(std::vector<uint8_t>(33, 1)));
  Result<transport::StreamConnPtr> conn =
      f.dialer->DialStream(Context::Background(), "a.example:1");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), "failed to write target address");
  EXPECT_TRUE(f.client_end->Closed());
}

TEST(StreamDialer, EndpointErrorsComeBackUnchangedAndArgumentsAreChecked) {
  Fixture f;
  // Takes the endpoint's one connection, so the second dial fails inside the endpoint.
  ASSERT_TRUE(f.dialer->DialStream(Context::Background(), "a.example:1"));
  EXPECT_EQ(f.dialer->DialStream(Context::Background(), "a.example:1").error().Message(),
            "endpoint already used");
  EXPECT_EQ(NewStreamDialer(nullptr, f.key).error().Message(), "argument endpoint must not be nil");
  // The endpoint is given no connection because construction fails before it would be asked for
  // one.
  EXPECT_EQ(NewStreamDialer(std::make_shared<testing::FixedStreamEndpoint>(nullptr), nullptr)
                .error()
                .Message(),
            "argument key must not be nil");
}

}  // namespace
}  // namespace korvel::shadowsocks
