// UDP sessions over the real datagram sockets of every transport that carries
// them: the direct UDP socket, Shadowsocks through ss-server and SOCKS5 through
// danted, each talking to a UDP echo server on loopback. An answer larger than
// the session's buffer is dropped and the answers behind it arrive; and each
// real socket reports such an answer exactly as the fake that the unit tests
// use for it (network_fake_datagram.h).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "base/base64.h"
#include "configurl/default_providers.h"
#include "network/packet_listener_proxy.h"
#include "network_fake_datagram.h"
#include "tests/support/peer_local_servers.h"
#include "tests/support/peer_servers.h"
#include "transport/direct.h"
#include "transport/make_net_addr.h"

namespace korvel::network {
namespace {

using namespace std::chrono_literals;
using korvel::testing::LoopbackUdpEcho;
using korvel::testing::RunningPeer;
using testing::Oversized;
using transport::NetAddress;

constexpr Duration kWait = 20s;
constexpr size_t kAnswerBuffer = PacketListenerProxy::kAnswerBufferSize;

struct Transport {
  const char* name;
  Oversized oversized;
  // Starts the transport's server, if it has one, and returns its config URL
  // (empty: the direct UDP listener).
  std::function<Result<std::string>(std::optional<RunningPeer>&)> start;
};

const Transport kTransports[] = {
    {"Udp", Oversized::kUdp,
     [](std::optional<RunningPeer>&) -> Result<std::string> { return std::string(); }},
    {"Shadowsocks", Oversized::kShadowsocks,
     [](std::optional<RunningPeer>& peer) -> Result<std::string> {
       // ss-server drops answers above about 1400 bytes unless told a larger MTU.
       Result<RunningPeer> server = korvel::testing::StartSsServer(
           "chacha20-ietf-poly1305", "udp-answers", {"--mtu", "9000"});
       if (!server) return server.error();
       peer.emplace(std::move(*server));
       return "ss://" + Base64RawURLEncode("chacha20-ietf-poly1305:udp-answers") + "@" +
              peer->Address();
     }},
    {"Socks5", Oversized::kSocks5,
     [](std::optional<RunningPeer>& peer) -> Result<std::string> {
       Result<RunningPeer> proxy = korvel::testing::StartDanted(false);
       if (!proxy) return proxy.error();
       peer.emplace(std::move(*proxy));
       return "socks5://" + peer->Address();
     }},
};

void PrintTo(const Transport& t, std::ostream* os) { *os << t.name; }

class PacketProxyPeersTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    Result<std::string> config = GetParam().start(peer_);
    ASSERT_TRUE(config) << config.error().Message();
    if (config->empty()) {
      listener_ = std::make_shared<transport::UDPListener>();
    } else {
      auto listener =
          configurl::NewDefaultProviders()->NewPacketListener(Context::Background(), *config);
      ASSERT_TRUE(listener) << listener.error().Message();
      listener_ = *listener;
    }
    echoAddr_ = *transport::MakeNetAddr("udp", echo_.Address());
  }

  std::optional<RunningPeer> peer_;
  LoopbackUdpEcho echo_;  // answers "echo:" and the datagram
  transport::PacketListenerPtr listener_;
  NetAddress echoAddr_;
};

// Records the answers a session delivers and whether it was closed.
class Answers final : public PacketResponseReceiver {
 public:
  IoResult WriteFrom(ConstBytes payload, const NetAddress& source) override {
    std::lock_guard lock(mu_);
    payloads_.emplace_back(payload.begin(), payload.end());
    sources_.push_back(source.String());
    cv_.notify_all();
    return {payload.size(), Error()};
  }
  Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return Error();
  }
  // Waits for n answers, or for the session to stop delivering.
  std::vector<std::string> Wait(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWait, [&] { return payloads_.size() >= n || closed_; });
    return payloads_;
  }
  bool WaitClosed() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return closed_; });
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::vector<std::string> Sources() {
    std::lock_guard lock(mu_);
    return sources_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> payloads_;
  std::vector<std::string> sources_;
  bool closed_ = false;
};

// Passes everything to the real listener's sockets and counts the reads that
// reported a datagram too large for the buffer, so that a test can tell a
// dropped answer from one that never came.
class OversizedCounter final : public transport::PacketListener {
 public:
  explicit OversizedCounter(transport::PacketListenerPtr inner) : inner_(std::move(inner)) {}

  Result<transport::DatagramSocketPtr> ListenPacket(const Context& ctx) override {
    Result<transport::DatagramSocketPtr> socket = inner_->ListenPacket(ctx);
    if (!socket) return socket.error();
    return transport::DatagramSocketPtr(std::make_shared<Socket>(std::move(*socket), count_));
  }
  int Count() const { return count_->load(); }

 private:
  class Socket final : public transport::DatagramSocket {
   public:
    Socket(transport::DatagramSocketPtr inner, std::shared_ptr<std::atomic<int>> count)
        : inner_(std::move(inner)), count_(std::move(count)) {}
    transport::PacketReadResult ReadFrom(Bytes buf) override {
      transport::PacketReadResult r = inner_->ReadFrom(buf);
      if (r.err.Is(kShortBuffer)) count_->fetch_add(1);
      return r;
    }
    IoResult WriteTo(ConstBytes buf, const NetAddress& addr) override {
      return inner_->WriteTo(buf, addr);
    }
    Error Close() override { return inner_->Close(); }
    NetAddress LocalAddr() const override { return inner_->LocalAddr(); }
    Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
    Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
    Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }

   private:
    transport::DatagramSocketPtr inner_;
    std::shared_ptr<std::atomic<int>> count_;
  };

  transport::PacketListenerPtr inner_;
  std::shared_ptr<std::atomic<int>> count_ = std::make_shared<std::atomic<int>>(0);
};

TEST_P(PacketProxyPeersTest, OversizedAnswerIsDroppedAndTheAnswersBehindItArrive) {
  auto counter = std::make_shared<OversizedCounter>(listener_);
  auto proxy = NewPacketProxyFromPacketListener(counter);
  ASSERT_TRUE(proxy) << proxy.error().Message();
  auto answers = std::make_shared<Answers>();
  auto session = (*proxy)->NewSession(answers);
  ASSERT_TRUE(session) << session.error().Message();

  // A large EDNS answer, then two small ones.
  const std::string big(3000, 'x');
  for (const std::string& payload : {big, std::string("small one"), std::string("small two")}) {
    ASSERT_FALSE((*session)->WriteTo(AsBytes(payload), echoAddr_).err);
  }
  std::vector<std::string> got = answers->Wait(2);
  EXPECT_EQ(got, (std::vector<std::string>{"echo:small one", "echo:small two"}));
  EXPECT_FALSE(answers->Closed()) << "the session must go on after an answer it cannot hold";
  EXPECT_EQ(counter->Count(), 1) << "the large answer must have reached the session";
  for (const std::string& source : answers->Sources()) EXPECT_EQ(source, echo_.Address());

  // An answer that fills the buffer exactly is delivered whole.
  const std::string fits(kAnswerBuffer - 5, 'f');
  ASSERT_FALSE((*session)->WriteTo(AsBytes(fits), echoAddr_).err);
  got = answers->Wait(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], "echo:" + fits);

  EXPECT_FALSE((*session)->Close());
  EXPECT_TRUE(answers->WaitClosed());
}

TEST_P(PacketProxyPeersTest, RealSocketReportsAnOversizedAnswerAsItsFakeDoes) {
  auto socket = listener_->ListenPacket(Context::Background());
  ASSERT_TRUE(socket) << socket.error().Message();
  ASSERT_FALSE((*socket)->SetReadDeadline(Clock::now() + kWait));
  const std::string big(3000, 'x');
  ASSERT_FALSE((*socket)->WriteTo(AsBytes(big), echoAddr_).err);
  std::vector<uint8_t> buf(kAnswerBuffer);
  transport::PacketReadResult real = (*socket)->ReadFrom(buf);

  testing::FakeDatagramSocket fake(GetParam().oversized);
  fake.Deliver("echo:" + big, echoAddr_);
  std::vector<uint8_t> fakeBuf(kAnswerBuffer);
  transport::PacketReadResult faked = fake.ReadFrom(fakeBuf);

  EXPECT_TRUE(real.err.Is(kShortBuffer)) << real.err.Message();
  EXPECT_EQ(real.err.Is(kDatagramTruncated), faked.err.Is(kDatagramTruncated))
      << real.err.Message();
  EXPECT_EQ(real.n, faked.n);
  EXPECT_EQ(real.addr.String(), faked.addr.String());
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + real.n),
            std::string(fakeBuf.begin(), fakeBuf.begin() + faked.n));

  // The socket stays usable.
  ASSERT_FALSE((*socket)->WriteTo(AsBytes("next"), echoAddr_).err);
  transport::PacketReadResult next = (*socket)->ReadFrom(buf);
  ASSERT_FALSE(next.err) << next.err.Message();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + next.n), "echo:next");
  (*socket)->Close();
}

INSTANTIATE_TEST_SUITE_P(EveryTransport, PacketProxyPeersTest, ::testing::ValuesIn(kTransports),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvel::network
