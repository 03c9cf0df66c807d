/*
 * Runs real proxy sessions over fake datagram sockets and checks how they are created, how
 * datagrams pass both ways and how a session ends. The Session fixture opens one session and
 * exposes both of its ends: tests send through the sender and play the network by delivering
 * answers to the socket. Those answers reach the recording receiver on the session's own reader
 * task, so tests wait on the receiver before they look at what it holds. Closing the socket is
 * what makes a blocked reader stop and close the receiver.
 */
#include "network/packet_listener_proxy.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/task.h"
#include "network_fake_datagram.h"

namespace korvel::network {
namespace {

using namespace std::chrono_literals;
using testing::FakeDatagramSocket;
using testing::FakePacketListener;
using transport::NetAddress;

// Waits return as soon as their condition holds, so this generous limit costs time only when a
// test is about to fail.
constexpr Duration kWait = 10s;

NetAddress udpAddr(std::string_view ip, uint16_t port) {
  return NetAddress::Ip("udp", *IpAddress::Parse(ip), port);
}

// Records what a session delivers; can be told to refuse answers.
class RecordingReceiver final : public PacketResponseReceiver {
 public:
  explicit RecordingReceiver(bool refuse = false) : refuse_(refuse) {}

  IoResult WriteFrom(ConstBytes payload, const NetAddress& source) override {
    // The session's reader task calls in here while the test thread reads the records, so every
    // access goes through the mutex.
    std::lock_guard lock(mu_);
    answers_.push_back({std::string(payload.begin(), payload.end()), source});
    cv_.notify_all();
    // The answer is already recorded at this point, so a refused one still counts in Answers.
    if (refuse_) return {0, Error::New("refused")};
    return {payload.size(), Error()};
  }
  Error Close() override {
    std::lock_guard lock(mu_);
    // A count instead of a flag, so that a test can tell a second close from the first.
    ++closes_;
    cv_.notify_all();
    return Error();
  }

  std::vector<FakeDatagramSocket::Datagram> Answers() {
    std::lock_guard lock(mu_);
    return answers_;
  }
  bool WaitAnswers(size_t n) {
    std::unique_lock lock(mu_);
    // The condition is checked under the lock before sleeping, so answers that came in before the
    // call are not missed.
    return cv_.wait_for(lock, kWait, [&] { return answers_.size() >= n; });
  }
  bool WaitClosed() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return closes_ > 0; });
  }
  int Closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }

 private:
  bool refuse_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<FakeDatagramSocket::Datagram> answers_;
  int closes_ = 0;
};

// One open session with everything around it. The proxy itself is a local of the constructor and
// is gone afterwards; the session lives on because the sender holds its own socket and timeout.
struct Session {
  std::shared_ptr<FakePacketListener> listener;
  std::shared_ptr<RecordingReceiver> receiver;
  std::shared_ptr<PacketRequestSender> sender;
  std::shared_ptr<FakeDatagramSocket> socket;

  explicit Session(std::vector<PacketListenerProxyOption> options = {}, bool refuse = false,
                   testing::Oversized oversized = testing::Oversized::kUdp)
      : listener(std::make_shared<FakePacketListener>(oversized)),
        receiver(std::make_shared<RecordingReceiver>(refuse)) {
    auto proxy = NewPacketProxyFromPacketListener(listener, options);
    EXPECT_TRUE(proxy.ok());
    auto s = (*proxy)->NewSession(receiver);
    EXPECT_TRUE(s.ok());
    sender = *s;
    // NewSession has asked the new listener for exactly one socket, so the session's socket is the
    // first in the list.
    socket = listener->Sockets().at(0);
  }
};

ConstBytes bytes(std::string_view s) { return AsBytes(s); }

TEST(PacketListenerProxyTest, RejectsMissingArguments) {
  EXPECT_EQ(NewPacketProxyFromPacketListener(nullptr).error().Message(), "pl must not be nil");

  auto proxy = NewPacketProxyFromPacketListener(std::make_shared<FakePacketListener>());
  ASSERT_TRUE(proxy.ok());
  EXPECT_EQ((*proxy)->NewSession(nullptr).error().Message(), "respWriter must not be nil");
}

TEST(PacketListenerProxyTest, OptionsApplyInOrderAndTheirErrorEndsCreation) {
  auto listener = std::make_shared<FakePacketListener>();
  auto proxy = NewPacketProxyFromPacketListener(listener, {WithWriteIdleTimeout(5s)});
  ASSERT_TRUE(proxy.ok());
  EXPECT_EQ((*proxy)->WriteIdleTimeout(), Duration(5s));
  // The option changed only the proxy it was passed to; one built without options from the same
  // listener keeps the default.
  EXPECT_EQ(NewPacketProxyFromPacketListener(listener)->get()->WriteIdleTimeout(), Duration(30s));

  Error boom = Error::New("boom");
  bool later_ran = false;
  auto failed =
      NewPacketProxyFromPacketListener(listener, {[&](PacketListenerProxy&) { return boom; },
                                                  [&](PacketListenerProxy&) {
                                                    later_ran = true;
                                                    return Error();
                                                  }});
  EXPECT_EQ(failed.error(), boom);
  // Creation returns at the first option that fails, so the ones behind it never run.
  EXPECT_FALSE(later_ran);
  // Zero is the boundary: the option accepts only timeouts above it.
  EXPECT_FALSE(NewPacketProxyFromPacketListener(listener, {WithWriteIdleTimeout(0s)}).ok());
}

TEST(PacketListenerProxyTest, ListenerErrorComesBackUnchanged) {
  auto listener = std::make_shared<FakePacketListener>();
  Error refused = Error::New("no sockets today");
  listener->FailNext(1, refused);
  auto proxy = NewPacketProxyFromPacketListener(listener);
  auto receiver = std::make_shared<RecordingReceiver>();
  EXPECT_EQ((*proxy)->NewSession(receiver).error(), refused);
  // No reader starts when the listener fails, so nothing closes the receiver and the caller can
  // pass it to the next attempt, as happens below.
  EXPECT_EQ(receiver->Closes(), 0);
  EXPECT_TRUE((*proxy)->NewSession(receiver).ok());
}

TEST(PacketListenerProxyTest, OneSessionTalksToManyDestinations) {
  Session s;
  // An IPv4 and an IPv6 destination leave through the same socket, since a session is not tied to
  // one peer.
  EXPECT_EQ(s.sender->WriteTo(bytes("one"), udpAddr("198.18.0.1", 53)).n, 3u);
  EXPECT_EQ(s.sender->WriteTo(bytes("two"), udpAddr("2001:db8::1", 443)).n, 3u);
  auto sent = s.socket->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].payload, "one");
  EXPECT_EQ(sent[0].addr.String(), "198.18.0.1:53");
  EXPECT_EQ(sent[1].addr.String(), "[2001:db8::1]:443");
  EXPECT_EQ(sent[1].addr.Network(), "udp");

  s.socket->Deliver("first", udpAddr("198.18.0.1", 53));
  s.socket->Deliver("second", udpAddr("2001:db8::1", 443));
  ASSERT_TRUE(s.receiver->WaitAnswers(2));
  auto answers = s.receiver->Answers();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].payload, "first");
  EXPECT_EQ(answers[1].payload, "second");
  EXPECT_EQ(answers[1].addr.String(), "[2001:db8::1]:443");
  EXPECT_TRUE(s.sender->Close().ok());
}

// Every transport's socket reports an answer larger than the session's buffer
// in its own way (see network_fake_datagram.h); each is dropped and the
// answers behind it still arrive.
class OversizedAnswerTest : public ::testing::TestWithParam<testing::Oversized> {};

TEST_P(OversizedAnswerTest, IsDroppedAndTheSessionGoesOn) {
  Session s({}, false, GetParam());
  const size_t limit = PacketListenerProxy::kAnswerBufferSize;
  s.socket->Deliver("first", udpAddr("198.18.0.1", 53));
  // With a limit of 2048 bytes, the answers of 3000 and 2049 bytes are dropped and the one of
  // exactly 2048 fits, so three of the five arrive.
  s.socket->Deliver(std::string(3000, 'x'), udpAddr("198.18.0.1", 53));
  s.socket->Deliver(std::string(limit + 1, 'x'), udpAddr("198.18.0.1", 53));
  s.socket->Deliver(std::string(limit, 'y'), udpAddr("2001:db8::1", 443));
  s.socket->Deliver("last", udpAddr("198.18.0.1", 53));
  // Answers arrive in order and "last" was delivered last, so once it is in, both oversized ones
  // have been dealt with and the count below is final.
  ASSERT_TRUE(s.receiver->WaitAnswers(3));
  auto answers = s.receiver->Answers();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].payload, "first");
  EXPECT_EQ(answers[1].payload, std::string(limit, 'y'));
  EXPECT_EQ(answers[1].addr.String(), "[2001:db8::1]:443");
  EXPECT_EQ(answers[2].payload, "last");
  // A short-buffer error makes the reader go on to the next read; any other read error would have
  // closed the receiver.
  EXPECT_EQ(s.receiver->Closes(), 0);
  EXPECT_TRUE(s.sender->Close().ok());
  EXPECT_TRUE(s.receiver->WaitClosed());
}

INSTANTIATE_TEST_SUITE_P(EveryTransport, OversizedAnswerTest,
                         ::testing::Values(testing::Oversized::kUdp,
                                           testing::Oversized::kShadowsocks,
                                           testing::Oversized::kSocks5),
                         [](const auto& info) {
                           switch (info.param) {
                             case testing::Oversized::kUdp:
                               return "Udp";
                             case testing::Oversized::kShadowsocks:
                               return "Shadowsocks";
                             case testing::Oversized::kSocks5:
                               return "Socks5";
                           }
                           return "";
                         });

TEST(PacketListenerProxyTest, CloseEndsTheSessionOnceAndTheReaderClosesTheReceiver) {
  Session s;
  EXPECT_TRUE(s.sender->Close().ok());
  EXPECT_EQ(s.sender->Close(), kDeviceClosed);
  IoResult w = s.sender->WriteTo(bytes("late"), udpAddr("198.18.0.1", 53));
  EXPECT_EQ(w.n, 0u);
  EXPECT_EQ(w.err, kDeviceClosed);
  EXPECT_TRUE(s.socket->IsClosed());
  EXPECT_TRUE(s.socket->Sent().empty());
  ASSERT_TRUE(s.receiver->WaitClosed());
  // The destructor calls Close once more, which finds the session closed and leaves the socket
  // alone.
  s.sender.reset();
  // With no task left alive, the reader cannot close the receiver again, so the count of one is
  // conclusive.
  EXPECT_TRUE(WaitForLiveTasks(0, kWait));
  EXPECT_EQ(s.receiver->Closes(), 1);
}

TEST(PacketListenerProxyTest, RefusedAnswerStopsDeliveryButSendingGoesOn) {
  Session s({}, /*refuse=*/true);
  s.socket->Deliver("a", udpAddr("198.18.0.1", 53));
  ASSERT_TRUE(s.receiver->WaitClosed());
  // The reader left its loop before it closed the receiver, so nobody picks up this answer and the
  // count below stays at one.
  s.socket->Deliver("b", udpAddr("198.18.0.1", 53));
  EXPECT_EQ(s.sender->WriteTo(bytes("still"), udpAddr("198.18.0.1", 53)).n, 5u);
  // A refused answer ends only the reader. The socket belongs to the sender and stays open until
  // Close or the idle timer.
  EXPECT_FALSE(s.socket->IsClosed());
  EXPECT_TRUE(s.sender->Close().ok());
  EXPECT_EQ(s.receiver->Answers().size(), 1u);
  EXPECT_EQ(s.receiver->Closes(), 1);
}

TEST(PacketListenerProxyTest, IdleSessionClosesWhileAnswersKeepArriving) {
  Session s({WithWriteIdleTimeout(300ms)});
  ASSERT_TRUE(s.sender->WriteTo(bytes("q"), udpAddr("198.18.0.1", 53)).err.ok());
  // Answers flow until the session is gone; they must not keep it alive.
  std::thread answers([&] {
    while (!s.socket->IsClosed()) {
      s.socket->Deliver("a", udpAddr("198.18.0.1", 53));
      std::this_thread::sleep_for(20ms);
    }
  });
  EXPECT_TRUE(s.socket->WaitClosed(kWait));
  // Joined before the next ASSERT, which may return from the test: destroying a thread that is
  // still joinable ends the process.
  answers.join();
  ASSERT_TRUE(s.receiver->WaitClosed());
  // The idle timer has already closed the session, so this is the second close and fails.
  EXPECT_EQ(s.sender->Close(), kDeviceClosed);
  EXPECT_EQ(s.receiver->Closes(), 1);
}

TEST(PacketListenerProxyTest, WritesKeepTheSessionOpen) {
  Session s({WithWriteIdleTimeout(1s)});
  // 25 writes 100 ms apart span about 2.5 s, well past the 1 s timeout. Without the re-arming in
  // WriteTo the session would close after about ten of them and the next write would fail.
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(s.sender->WriteTo(bytes("q"), udpAddr("198.18.0.1", 53)).err.ok()) << i;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(s.socket->IsClosed());
  EXPECT_TRUE(s.socket->WaitClosed(kWait));
  ASSERT_TRUE(s.receiver->WaitClosed());
}

TEST(PacketListenerProxyTest, DroppedSessionGivesItsSocketBack) {
  Session s;
  // The timer holds only a weak pointer and the reader only the socket and receiver, so this drops
  // the last reference and the destructor closes the socket at once. The receiver is closed later,
  // on the reader's task, and has to be waited for.
  s.sender.reset();
  EXPECT_TRUE(s.socket->IsClosed());
  EXPECT_TRUE(s.receiver->WaitClosed());
}

}  // namespace
}  // namespace korvel::network
