// Shadowsocks against Debian's ss-server (shadowsocks-libev) on loopback.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "configurl/default_providers.h"
#include "tests/support/peer_local_servers.h"
#include "tests/support/peer_servers.h"
#include "transport/direct.h"
#include "transport/make_net_addr.h"
#include "transport/shadowsocks/stream_reader.h"
#include "transport/shadowsocks/stream_writer.h"
#include "transport/socks5/address.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackTcpServer;
using testing::LoopbackUdpEcho;
using testing::RunningPeer;

// The default password of sip002Key, so a key made without naming one fits a server started with
// kPassword.
constexpr const char* kPassword = "peer-test.password";

// SHA-256 of everything written to it.
class HashingWriter final : public Writer {
 public:
  HashingWriter() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~HashingWriter() override { EVP_MD_CTX_free(ctx_); }
  // Takes the whole slice and reports no error, so Copy can run to the end of its source. The
  // running count tells destination() when an upload is complete.
  IoResult Write(ConstBytes b) override {
    EVP_DigestUpdate(ctx_, b.data(), b.size());
    count += b.size();
    return {b.size(), Error()};
  }
  // Finishes the hash, so call it once and after the last Write. The result is the 32 raw bytes,
  // not hex; it may hold zero bytes, which is why the string is built with an explicit length.
  std::string Digest() {
    unsigned char out[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
  }
  size_t count = 0;

 private:
  EVP_MD_CTX* ctx_;
};

// A deterministic byte stream of a given length, handed out in reads of varying size.
class PatternReader final : public Reader {
 public:
  explicit PatternReader(size_t size) : left_(size) {}
  IoResult Read(Bytes buf) override {
    // The end comes on a read of its own with no bytes, after the read that delivered the last
    // ones. A size of 0 ends at once.
    if (left_ == 0) return {0, kEndOfStream};
    // A read gives 1000 to 60999 bytes at most, less if the buffer or the remainder is smaller.
    // With the starting state 42 the first read is limited to 1000 + 42 = 1042 bytes.
    size_t n = std::min({buf.size(), left_, size_t{1000} + (state_ % 60000)});
    for (size_t i = 0; i < n; ++i) {
      // The state moves on once per byte, not once per read, so the content is the same however
      // the reads are divided. The comparison of digests between client and destination rests on
      // this. The top byte is used because the low bits of such a generator repeat after short
      // periods.
      state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
      buf[i] = static_cast<uint8_t>(state_ >> 56);
    }
    left_ -= n;
    return {n, Error()};
  }

 private:
  size_t left_;
  uint64_t state_ = 42;
};

// The same bytes, from a reader that also says what else has arrived (in
// varying amounts: nothing, part of the buffers, all of them), as the stack's
// connections do during a bulk upload: the writer sends that in batches.
class ArrivingPatternReader final : public Reader, public ArrivedScatterReader {
 public:
  explicit ArrivingPatternReader(size_t size) : pattern_(size) {}
  IoResult Read(Bytes buf) override { return pattern_.Read(buf); }
  // Fills the buffers in order, drawing on the same pattern as Read, so mixing the two calls
  // neither repeats nor skips a byte.
  IoResult ReadArrivedScatter(std::span<const Bytes> bufs) override {
    // The counter is raised first, so the budgets run 25000, 50000, 0 and then start over. A
    // budget of 0 returns no bytes and no error, which stands for nothing having arrived yet.
    size_t budget = (++calls_ % 3) * 25000;
    size_t n = 0;
    for (Bytes buf : bufs) {
      size_t filled = 0;
      while (filled < buf.size() && budget > 0) {
        // One pattern read may return less than was asked for, so the inner loop repeats until the
        // buffer is full or the budget is spent.
        IoResult r = pattern_.Read(buf.subspan(filled, std::min(buf.size() - filled, budget)));
        // The end of the pattern is not reported here: the bytes gathered so far are returned as a
        // success, and the next plain Read reports the end.
        if (r.err) return {n + filled, Error()};
        filled += r.n;
        budget -= r.n;
      }
      n += filled;
      // A buffer left partly filled must be the last one used, or the n bytes would have a gap.
      // With a budget of 25000 and buffers of 16000, the first takes 16000, the second 9000, and
      // the rest stay untouched.
      if (filled < buf.size()) break;
    }
    return {n, Error()};
  }

 private:
  PatternReader pattern_;
  size_t calls_ = 0;
};

// Gives the expected digest by replaying the pattern from its starting state. It holds for
// ArrivingPatternReader as well, which draws its bytes from a PatternReader.
std::string patternDigest(size_t size) {
  PatternReader pattern(size);
  HashingWriter hash;
  EXPECT_FALSE(Copy(hash, pattern).err);
  return hash.Digest();
}

// The destination behind the proxy. A request is one letter and an 8-byte size:
// "U": the client uploads that many bytes and gets their SHA-256 back;
// "D": the server sends that many pattern bytes and then half-closes;
void destination(int fd) {
  char header[9];
  size_t got = 0;
  // The nine header bytes may arrive in several pieces, so they are collected before being read. A
  // client that ends earlier gets no answer.
  while (got < sizeof header) {
    ssize_t n = recv(fd, header + got, sizeof header - got, 0);
    if (n <= 0) return;
    got += static_cast<size_t>(n);
  }
  uint64_t size = 0;
  // The size sits at offset 1, where it is not aligned for a uint64_t, so it is copied out. It is
  // in the byte order of the machine, which fits because request() writes it in the same process.
  std::memcpy(&size, header + 1, 8);
  if (header[0] == 'U') {
    HashingWriter hash;
    std::vector<uint8_t> buf(65536);
    // The upload ends by count, not by the client's end of stream, so the client can wait for the
    // digest with its own side still open. The recv size is capped at what is missing, so no byte
    // past the upload is hashed.
    while (hash.count < size) {
      ssize_t n = recv(fd, buf.data(), std::min<size_t>(buf.size(), size - hash.count), 0);
      if (n <= 0) return;
      hash.Write(ConstBytes(buf.data(), static_cast<size_t>(n)));
    }
    std::string digest = hash.Digest();
    testing::WriteAllFd(fd, digest.data(), digest.size());
  } else if (header[0] == 'D') {
    PatternReader pattern(size);
    std::vector<uint8_t> buf(65536);
    for (;;) {
      IoResult r = pattern.Read(buf);
      if (r.err) break;
      if (!testing::WriteAllFd(fd, buf.data(), r.n)) return;
    }
    shutdown(fd, SHUT_WR);
    // Keeps the handler on the socket until the client has ended its side. Closing a socket with
    // unread input can reset the connection and lose bytes still under way.
    testing::ReadToEndFd(fd);
  }
}

// Writes the nine bytes that destination() expects. The explicit length of 8 matters because the
// size usually contains zero bytes: on a little-endian machine 10 becomes 0A followed by seven
// zeros.
std::string request(char kind, uint64_t size) {
  std::string r(1, kind);
  r.append(reinterpret_cast<const char*>(&size), 8);
  return r;
}

std::string sip002Key(const std::string& cipher, const RunningPeer& server,
                      const std::string& password = kPassword) {
  return "ss://" + Base64RawURLEncode(cipher + ":" + password) + "@" + server.Address();
}

// Goes through the default providers, so the parsing of the key is tested along with the
// transport. A bad config records a failure and returns null, since ASSERT macros cannot be used
// in a function that returns a value.
transport::StreamDialerPtr dialerFor(const std::string& config) {
  auto dialer = configurl::NewDefaultProviders()->NewStreamDialer(Context::Background(), config);
  EXPECT_TRUE(dialer) << dialer.error().Message();
  return dialer ? *dialer : nullptr;
}

// Source chooses how the upload is fed to Copy: PatternReader offers plain reads only,
// ArrivingPatternReader also the scatter reads. Both yield the same bytes, so the check is the
// same.
template <typename Source = PatternReader>
void uploadAndCompare(transport::StreamConn& conn, size_t size) {
  ASSERT_FALSE(WriteAll(conn, AsBytes(request('U', size))).err);
  Source pattern(size);
  IoResult sent = Copy(conn, pattern);
  ASSERT_FALSE(sent.err) << sent.err.Message();
  ASSERT_EQ(sent.n, size);
  std::string digest(32, '\0');
  // The write side stays open here; destination() answers as soon as it has counted size bytes.
  // ReadFull waits for all 32 bytes of the digest, even if they come in pieces.
  IoResult r = ReadFull(conn, Bytes(reinterpret_cast<uint8_t*>(digest.data()), digest.size()));
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(digest, patternDigest(size));
}

void downloadAndCompare(transport::StreamConn& conn, size_t size) {
  ASSERT_FALSE(WriteAll(conn, AsBytes(request('D', size))).err);
  HashingWriter hash;
  // Copy runs until the end of the stream and counts a clean end as success, so this returns only
  // once the half-close of destination() has come through or the read fails.
  IoResult received = Copy(hash, conn);
  ASSERT_FALSE(received.err) << "the destination's half-close must arrive as a clean end: "
                             << received.err.Message();
  EXPECT_EQ(received.n, size);
  EXPECT_EQ(hash.Digest(), patternDigest(size));
}

class SsServerCipherTest : public ::testing::TestWithParam<std::string> {};

TEST_P(SsServerCipherTest, StreamsCarryDataBothWays) {
  Result<RunningPeer> server = testing::StartSsServer(GetParam(), kPassword);
  ASSERT_TRUE(server) << server.error().Message();
  LoopbackTcpServer target(destination);
  transport::StreamDialerPtr dialer = dialerFor(sip002Key(GetParam(), *server));
  ASSERT_TRUE(dialer);
  // 16383 bytes is the largest payload of one Shadowsocks AEAD chunk. 1 MiB is 64 such chunks and
  // 64 bytes more, so it needs at least 65. The single byte covers the smallest chunk with data.
  for (size_t size : {size_t{1}, size_t{16383}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    // destination() serves one request per connection, so each direction dials its own.
    auto up = dialer->DialStream(Context::Background(), target.Address());
    ASSERT_TRUE(up) << up.error().Message();
    uploadAndCompare(**up, size);
    (*up)->Close();
    auto down = dialer->DialStream(Context::Background(), target.Address());
    ASSERT_TRUE(down);
    downloadAndCompare(**down, size);
    (*down)->Close();
  }
}

TEST_P(SsServerCipherTest, DatagramsReachTheDestinationAndAnswersComeBack) {
  Result<RunningPeer> server = testing::StartSsServer(GetParam(), kPassword);
  ASSERT_TRUE(server) << server.error().Message();
  LoopbackUdpEcho echo;
  auto listener = configurl::NewDefaultProviders()->NewPacketListener(
      Context::Background(), sip002Key(GetParam(), *server));
  ASSERT_TRUE(listener) << listener.error().Message();
  auto socket = (*listener)->ListenPacket(Context::Background());
  ASSERT_TRUE(socket) << socket.error().Message();
  // A datagram may be lost without any error, so the deadline turns a missing answer into a
  // failure. It is one fixed point in time that covers all three rounds.
  ASSERT_FALSE((*socket)->SetReadDeadline(Clock::now() + 20s));
  const transport::NetAddress echo_addr = *transport::MakeNetAddr("udp", echo.Address());
  // Large enough for the longest answer, which is 5 bytes of "echo:" and 1200 of payload.
  std::vector<uint8_t> buf(2048);
  for (const std::string& payload :
       {std::string("first"), std::string("second datagram"), std::string(1200, 'x')}) {
    ASSERT_FALSE((*socket)->WriteTo(AsBytes(payload), echo_addr).err);
    transport::PacketReadResult r = (*socket)->ReadFrom(buf);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + r.n), "echo:" + payload);
    // The source must be the echo server, as carried inside the answer, and not ss-server, which
    // sent the packet.
    EXPECT_EQ(r.addr.String(), echo.Address());
  }
  (*socket)->Close();
}

INSTANTIATE_TEST_SUITE_P(AllCiphers, SsServerCipherTest,
                         ::testing::Values("chacha20-ietf-poly1305", "aes-256-gcm", "aes-192-gcm",
                                           "aes-128-gcm"));

TEST(SsServer, LargeTransfersKeepEveryByte) {
  Result<RunningPeer> server = testing::StartSsServer("chacha20-ietf-poly1305", kPassword);
  ASSERT_TRUE(server) << server.error().Message();
  LoopbackTcpServer target(destination);
  transport::StreamDialerPtr dialer = dialerFor(sip002Key("chacha20-ietf-poly1305", *server));
  ASSERT_TRUE(dialer);
  // 25165824 bytes need at least 1537 chunks. Each chunk uses two nonces, one for its length and
  // one for its payload, so the nonce counter passes 255 and has to carry, which the 1 MiB
  // transfers do not reach.
  const size_t size = size_t{24} << 20;
  auto up = dialer->DialStream(Context::Background(), target.Address());
  ASSERT_TRUE(up);
  uploadAndCompare(**up, size);
  (*up)->Close();
  auto batched = dialer->DialStream(Context::Background(), target.Address());
  ASSERT_TRUE(batched);
  // Repeats the upload with the source that also reports arrived data, to cover the batched
  // sending path against the same expected digest.
  uploadAndCompare<ArrivingPatternReader>(**batched, size);
  (*batched)->Close();
  auto down = dialer->DialStream(Context::Background(), target.Address());
  ASSERT_TRUE(down);
  downloadAndCompare(**down, size);
  (*down)->Close();
}

TEST(SsServer, LegacyAndPrefixKeysWork) {
  Result<RunningPeer> server = testing::StartSsServer("aes-128-gcm", kPassword);
  ASSERT_TRUE(server) << server.error().Message();
  LoopbackTcpServer target(destination);
  // Three spellings of one server's key: everything before the tag encoded together, the user info
  // in standard Base64 with the cipher name in capitals, and the usual form with a prefix of three
  // percent-encoded bytes. All must lead to the same cipher and password, or ss-server could not
  // read the upload.
  const std::string keys[] = {
      "ss://" +
          Base64RawURLEncode(std::string("aes-128-gcm:") + kPassword + "@" + server->Address()) +
          "#legacy",
      "ss://" + Base64StdEncode(std::string("AES-128-GCM:") + kPassword) + "@" + server->Address(),
      sip002Key("aes-128-gcm", *server) + "/?prefix=%16%03%01",
  };
  for (const std::string& key : keys) {
    transport::StreamDialerPtr dialer = dialerFor(key);
    ASSERT_TRUE(dialer);
    auto conn = dialer->DialStream(Context::Background(), target.Address());
    ASSERT_TRUE(conn) << conn.error().Message();
    uploadAndCompare(**conn, 5000);
    (*conn)->Close();
  }
}

// ss-server closes a stream as soon as the client half-closes (it keeps no
// half-open streams), so the client's half-close reaches the destination as its
// end of stream, after every byte sent before it, and the client then reads a
// clean end.
std::string legacyKey(const std::string& cipher, const std::string& password,
                      const RunningPeer& server) {
  // Unlike sip002Key, the address is encoded together with the cipher and password, so the "@"
  // between password and address shows only after decoding.
  return "ss://" + Base64RawURLEncode(cipher + ":" + password + "@" + server.Address());
}

// In the legacy form the password runs from the first ":" to the last "@" and is
// used as written; the tag is a label, whatever it holds.
TEST(SsServer, LegacyKeysWhosePasswordHoldsAtAndOtherSignsWork) {
  // The second password ends in "@", so the decoded text holds "@@" before the address and only
  // the last one separates. Its "%41" would turn into "A" if it were percent-decoded, and the key
  // would then no longer fit the server.
  for (const std::string password : {"p@ss", "p@s/s?%41#:!@"}) {
    SCOPED_TRACE(password);
    Result<RunningPeer> server = testing::StartSsServer("chacha20-ietf-poly1305", password);
    ASSERT_TRUE(server) << server.error().Message();
    // The "%" in the tag starts no valid escape, so the key works only if the tag is not decoded
    // strictly.
    const std::string key = legacyKey("chacha20-ietf-poly1305", password, *server) + "#50%";

    LoopbackTcpServer target(destination);
    transport::StreamDialerPtr dialer = dialerFor(key);
    ASSERT_TRUE(dialer);
    auto conn = dialer->DialStream(Context::Background(), target.Address());
    ASSERT_TRUE(conn) << conn.error().Message();
    ASSERT_FALSE((*conn)->SetReadDeadline(Clock::now() + 30s));
    uploadAndCompare(**conn, 5000);
    (*conn)->Close();

    LoopbackUdpEcho echo;
    // The same key is tried for datagrams as well, since the packet listener is built by a
    // separate call from the stream dialer.
    auto listener = configurl::NewDefaultProviders()->NewPacketListener(Context::Background(), key);
    ASSERT_TRUE(listener) << listener.error().Message();
    auto socket = (*listener)->ListenPacket(Context::Background());
    ASSERT_TRUE(socket) << socket.error().Message();
    ASSERT_FALSE((*socket)->SetReadDeadline(Clock::now() + 20s));
    ASSERT_FALSE(
        (*socket)->WriteTo(AsBytes("hello"), *transport::MakeNetAddr("udp", echo.Address())).err);
    std::vector<uint8_t> buf(2048);
    transport::PacketReadResult r = (*socket)->ReadFrom(buf);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + r.n), "echo:hello");
    (*socket)->Close();
  }
}

// Shadowsocks has no handshake, and ss-server answers a wrong key by reading on
// and never closing, so the client cannot tell a wrong key from a silent
// destination. What ends the wait where the product dials is the client's own
// half-close (the relay's when the application closes its side, korvel-cli's
// when its input ends): ss-server then closes at once, and the read ends.
TEST(SsServer, WrongLegacyKeyEndsWhenTheClientHalfCloses) {
  Result<RunningPeer> server = testing::StartSsServer("chacha20-ietf-poly1305", "p@ss");
  ASSERT_TRUE(server) << server.error().Message();
  LoopbackTcpServer target(destination);
  // "p%40ss" would equal the server's "p@ss" only after percent-decoding. The legacy form takes it
  // as written, so client and server end up with different keys.
  transport::StreamDialerPtr dialer =
      dialerFor(legacyKey("chacha20-ietf-poly1305", "p%40ss", *server));
  ASSERT_TRUE(dialer);
  auto conn = dialer->DialStream(Context::Background(), target.Address());
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_FALSE(WriteAll(**conn, AsBytes(request('D', 10))).err);
  ASSERT_FALSE((*conn)->CloseWrite());
  // A safety net only: the close comes at once.
  ASSERT_FALSE((*conn)->SetReadDeadline(Clock::now() + 60s));
  std::vector<uint8_t> buf(16);
  IoResult r = (*conn)->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, kEndOfStream) << r.err.Message();
  (*conn)->Close();
}

TEST(SsServer, ClientHalfCloseReachesTheDestinationAfterTheData) {
  Result<RunningPeer> server = testing::StartSsServer("aes-256-gcm", kPassword);
  ASSERT_TRUE(server) << server.error().Message();
  // mu guards seen and ended, which the handler writes while the test waits on them. All four are
  // declared before target, so they are destroyed after it.
  std::mutex mu;
  std::condition_variable changed;
  std::string seen;
  bool ended = false;
  LoopbackTcpServer target([&](int fd) {
    char buf[256];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      // The lock is taken after recv returns, so the test can look at the state while the handler
      // waits for data.
      std::lock_guard lock(mu);
      if (n <= 0) {
        ended = true;
        changed.notify_all();
        return;
      }
      seen.append(buf, static_cast<size_t>(n));
      changed.notify_all();
    }
  });
  transport::StreamDialerPtr dialer = dialerFor(sip002Key("aes-256-gcm", *server));
  auto conn = dialer->DialStream(Context::Background(), target.Address());
  ASSERT_TRUE(conn);
  ASSERT_FALSE((*conn)->Write(AsBytes("last words")).err);
  std::unique_lock lock(mu);
  // ss-server drops data that is still waiting for its connection to the
  // destination when the half-close arrives, so half-close once it got there.
  ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return seen == "last words"; })) << seen;
  lock.unlock();
  ASSERT_FALSE((*conn)->CloseWrite());
  lock.lock();
  ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return ended; }));
  // Checked again now that the stream has ended, so extra bytes arriving between the two waits
  // would show.
  EXPECT_EQ(seen, "last words");
  lock.unlock();
  ASSERT_FALSE((*conn)->SetReadDeadline(Clock::now() + 30s));
  std::vector<uint8_t> buf(16);
  EXPECT_EQ((*conn)->Read(buf).err, kEndOfStream);
  (*conn)->Close();
}

TEST(SsServer, WrongPasswordNeverAnswersAndTheReadDoesNotHang) {
  Result<RunningPeer> server = testing::StartSsServer("aes-256-gcm", kPassword);
  ASSERT_TRUE(server) << server.error().Message();
  LoopbackTcpServer target(destination);
  transport::StreamDialerPtr dialer = dialerFor(sip002Key("aes-256-gcm", *server, "wrong"));
  auto conn = dialer->DialStream(Context::Background(), target.Address());
  ASSERT_TRUE(conn);
  ASSERT_FALSE(WriteAll(**conn, AsBytes(request('D', 10))).err);
  // With the wrong password no answer is expected, so this short deadline normally ends the read.
  // The checks below accept any error as long as no bytes came with it.
  ASSERT_FALSE((*conn)->SetReadDeadline(Clock::now() + 500ms));
  std::vector<uint8_t> buf(16);
  IoResult r = (*conn)->Read(buf);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.n, 0u);
  (*conn)->Close();
}

// The server's answer opened with another key fails with the decrypt error.
TEST(SsServer, AnswerUnderAnotherKeyFailsToDecrypt) {
  Result<RunningPeer> server = testing::StartSsServer("aes-256-gcm", kPassword);
  ASSERT_TRUE(server) << server.error().Message();
  LoopbackTcpServer target(destination);
  // Connects to ss-server over plain TCP and drives the Shadowsocks reader and writer by hand, so
  // that each direction can be given its own key.
  auto tcp = transport::TCPDialer().DialStream(Context::Background(), server->Address());
  ASSERT_TRUE(tcp) << tcp.error().Message();
  auto right = *shadowsocks::NewEncryptionKey("aes-256-gcm", kPassword);
  auto wrong = *shadowsocks::NewEncryptionKey("aes-256-gcm", "wrong");
  // The request must be sealed with the right key, or ss-server would send no answer for the
  // reader to fail on.
  shadowsocks::Writer writer(*tcp, right);
  socks5::EncodedAddress address;
  ASSERT_FALSE(socks5::EncodeAddress(target.Address(), address));
  // The address of the destination, in SOCKS5 form, has to come first in the stream: ss-server
  // reads it to learn where to connect and passes on what follows.
  ASSERT_FALSE(writer.LazyWrite(address.View()).err);
  ASSERT_FALSE(writer.Write(AsBytes(request('D', 100))).err);
  auto reader = shadowsocks::NewReader(*tcp, wrong);
  std::vector<uint8_t> buf(200);
  IoResult r = reader->Read(buf);
  // The sealed size precedes the payload in a chunk, so another key already fails there and the
  // message names the size.
  EXPECT_EQ(r.err.Message(),
            "failed to read payload size: failed to decrypt: message authentication failed");
  (*tcp)->Close();
}

}  // namespace
}  // namespace korvel
