// The UDP handler's session map, driven directly with a scripted proxy so that
// the orders in which a session can end are played out without timing.
#include "network/lwip/udp_handler.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace korvel::network::lwip {
namespace {

using transport::NetAddress;

NetAddress udpAddr(std::string_view ip, uint16_t port) {
  return NetAddress::Ip("udp", *IpAddress::Parse(ip), port);
}

class FakeFlow final : public UDPFlow {
 public:
  explicit FakeFlow(NetAddress local) : local_(std::move(local)) {}
  const NetAddress& LocalAddr() const override { return local_; }
  IoResult WriteFrom(ConstBytes payload, const NetAddress&) override {
    if (closes > 0) return {0, kNetClosed};
    return {payload.size(), Error()};
  }
  Error Close() override { return ++closes == 1 ? Error() : kNetClosed; }

  int closes = 0;

 private:
  NetAddress local_;
};

class FakeSender final : public PacketRequestSender {
 public:
  IoResult WriteTo(ConstBytes payload, const NetAddress&) override {
    if (closed) return {0, kDeviceClosed};
    sent.emplace_back(payload.begin(), payload.end());
    return {payload.size(), Error()};
  }
  Error Close() override {
    if (closed) return kDeviceClosed;
    closed = true;
    return Error();
  }

  bool closed = false;
  std::vector<std::string> sent;
};

// Hands out FakeSenders and keeps their receivers, which the test closes to play
// a session's answer reader stopping. `onNewSession` runs inside NewSession,
// before it returns: the reader of a real session runs on a task of its own
// and may get that far before NewSession's caller goes on.
class ScriptedProxy final : public PacketProxy {
 public:
  Result<std::shared_ptr<PacketRequestSender>> NewSession(
      std::shared_ptr<PacketResponseReceiver> receiver) override {
    auto sender = std::make_shared<FakeSender>();
    senders.push_back(sender);
    receivers.push_back(receiver);
    if (onNewSession) {
      auto hook = std::exchange(onNewSession, nullptr);
      hook(*receiver);
    }
    return std::shared_ptr<PacketRequestSender>(sender);
  }

  std::function<void(PacketResponseReceiver&)> onNewSession;
  std::vector<std::shared_ptr<FakeSender>> senders;
  std::vector<std::shared_ptr<PacketResponseReceiver>> receivers;
};

struct HandlerTest : ::testing::Test {
  std::shared_ptr<ScriptedProxy> proxy = std::make_shared<ScriptedProxy>();
  std::shared_ptr<udpHandler> handler = newUDPHandler(proxy);
  const NetAddress app = udpAddr("198.18.0.2", 5353);
  const NetAddress dns = udpAddr("203.0.113.5", 53);

  // The receivers hold the handler, which holds the proxy.
  void TearDown() override { proxy->receivers.clear(); }

  Error send(const std::shared_ptr<FakeFlow>& flow, std::string_view payload) {
    return handler->ReceiveTo(flow, AsBytes(payload), dns);
  }
};

TEST_F(HandlerTest, SessionThatEndsBeforeItIsStoredLeavesNoDeadSenderBehind) {
  auto first = std::make_shared<FakeFlow>(app);
  // The session's reader stops at once (its socket failed) and closes the
  // receiver, which runs closeSession before the session is in the map.
  proxy->onNewSession = [](PacketResponseReceiver& receiver) { receiver.Close(); };
  EXPECT_EQ(send(first, "lost"), kDeviceClosed);
  ASSERT_EQ(proxy->senders.size(), 1u);
  EXPECT_TRUE(proxy->senders[0]->closed) << "the session must not outlive its reader";
  EXPECT_EQ(first->closes, 1);

  // The next datagram from that source comes on a new flow and gets a new
  // session instead of the dead one.
  auto second = std::make_shared<FakeFlow>(app);
  EXPECT_FALSE(send(second, "next"));
  ASSERT_EQ(proxy->senders.size(), 2u);
  EXPECT_EQ(proxy->senders[1]->sent, std::vector<std::string>{"next"});
  EXPECT_FALSE(send(second, "again"));
  EXPECT_EQ(proxy->senders.size(), 2u);
  EXPECT_EQ(proxy->senders[1]->sent.size(), 2u);
}

TEST_F(HandlerTest, SecondSessionOpenedForTheSameFlowIsDroppedWithoutClosingTheFlow) {
  auto flow = std::make_shared<FakeFlow>(app);
  // While the first datagram's session is being opened, a second datagram of
  // the same flow opens (and stores) one of its own.
  proxy->onNewSession = [&](PacketResponseReceiver&) { EXPECT_FALSE(send(flow, "second")); };
  EXPECT_FALSE(send(flow, "first"));
  ASSERT_EQ(proxy->senders.size(), 2u);
  auto& outer = proxy->senders[0];
  auto& stored = proxy->senders[1];
  EXPECT_TRUE(outer->closed);
  EXPECT_FALSE(stored->closed);
  EXPECT_EQ(stored->sent, (std::vector<std::string>{"second", "first"}));

  // The dropped session's reader ends; that must not tear down the flow or the
  // session that serves it.
  EXPECT_EQ(proxy->receivers[0]->Close(), kDeviceClosed);
  EXPECT_EQ(flow->closes, 0);
  EXPECT_FALSE(send(flow, "third"));
  EXPECT_EQ(stored->sent.size(), 3u);
  EXPECT_EQ(proxy->senders.size(), 2u);

  // The stored session's end closes the flow and forgets the session.
  EXPECT_FALSE(proxy->receivers[1]->Close());
  EXPECT_EQ(flow->closes, 1);
  EXPECT_TRUE(stored->closed);
}

TEST_F(HandlerTest, NewFlowFromTheSameSourceReplacesTheSessionOfAnEarlierFlow) {
  auto first = std::make_shared<FakeFlow>(app);
  EXPECT_FALSE(send(first, "a"));
  first->Close();  // closed by the stack, not through its session

  auto second = std::make_shared<FakeFlow>(app);
  EXPECT_FALSE(send(second, "b"));
  ASSERT_EQ(proxy->senders.size(), 2u);
  EXPECT_TRUE(proxy->senders[0]->closed);
  EXPECT_EQ(proxy->senders[1]->sent, std::vector<std::string>{"b"});

  // The earlier session's reader ends late: the newer session stays.
  proxy->receivers[0]->Close();
  EXPECT_FALSE(send(second, "c"));
  EXPECT_EQ(proxy->senders[1]->sent, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(second->closes, 0);
}

}  // namespace
}  // namespace korvel::network::lwip
