// Traffic that reaches the stack while another thread holds the stack lock
// (the adapter's reader taking in a packet, a relay writing): data from the
// server and small packets from the application are left for that thread
// instead of waiting for it, and arrive whole, in order, and before the end
// of the stream.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "network/lwip/stack_lock.h"
#include "network_device_harness.h"

namespace korvel::network::testing {
namespace {

constexpr Duration kWait = TcpTestPeer::kWait;
const Endpoint kApp = Ep("198.18.0.2", 40002);
const Endpoint kServer = Ep("203.0.113.5", 443);

std::string chunk(int i, size_t size) {
  std::string s = "<" + std::to_string(i) + ">";
  s.resize(size, static_cast<char>('a' + i % 26));
  return s;
}

class LwipDeviceBusyStack : public ::testing::Test {
 protected:
  DeviceHarness h;
  TcpTestPeer peer{h, kApp, kServer};
  std::shared_ptr<PipeConn> server;

  void SetUp() override {
    ASSERT_TRUE(peer.Connect());
    server = h.Dialer().NextServerConn(kWait);
    ASSERT_TRUE(server);
  }
};

TEST_F(LwipDeviceBusyStack, WritesWhileTheStackIsBusyLeaveInOrderBeforeTheEnd) {
  std::string sent;
  {
    lwip::StackGuard busy;
    for (int i = 0; i < 5; ++i) {
      std::string c = chunk(i, 100 + 300 * i);
      ASSERT_EQ(server->Write(AsBytes(c)).n, c.size());
      sent += c;
      // The relay reads the next chunk only once its write came back, which
      // it could not have by waiting for the lock we hold.
      ASSERT_TRUE(server->WaitTaken(kWait)) << "the relay waits for the stack lock";
    }
    server->CloseWrite();
  }
  EXPECT_TRUE(peer.WaitFin());
  EXPECT_EQ(peer.Received(), sent);
}

TEST_F(LwipDeviceBusyStack, ABurstBeyondWhatCanBeStagedWaitsItsTurn) {
  constexpr size_t kChunk = 16 * 1024;
  std::string sent;
  {
    lwip::StackGuard busy;
    // Four chunks fill what a connection can stage; the relay takes the fifth
    // from the server and then has to wait for the lock with it.
    for (int i = 0; i < 5; ++i) {
      std::string c = chunk(i, kChunk);
      ASSERT_EQ(server->Write(AsBytes(c)).n, c.size());
      sent += c;
      ASSERT_TRUE(server->WaitTaken(kWait)) << "chunk " << i;
    }
    std::string c = chunk(5, kChunk);
    ASSERT_EQ(server->Write(AsBytes(c)).n, c.size());
    sent += c;
  }
  EXPECT_TRUE(peer.WaitData(sent.size()));
  EXPECT_EQ(peer.Received(), sent);
}

TEST_F(LwipDeviceBusyStack, SmallPacketsFromTheApplicationAreTakenInByTheHolder) {
  {
    lwip::StackGuard busy;
    auto sent = std::async(std::launch::async, [&] {
      return peer.Send("one;") && peer.Send("two;") && peer.Send("three;");
    });
    // Waiting for the lock we hold, they would not be sent until we let go.
    ASSERT_EQ(sent.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(sent.get());
  }
  EXPECT_EQ(server->ReadAtLeast(14), "one;two;three;");
  EXPECT_TRUE(peer.PumpUntil([&] { return peer.AllAcked(); }));
}

}  // namespace
}  // namespace korvel::network::testing
