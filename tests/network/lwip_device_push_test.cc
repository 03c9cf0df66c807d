// Small messages from the application go to a consumer that takes pushes on
// the thread that brought them into the stack (here the test's own, which
// writes the packets), while the relay's thread waits; whatever way each one
// takes, the server gets the bytes whole and in order.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "network_device_harness.h"

namespace korvel::network::testing {
namespace {

using namespace std::chrono_literals;

constexpr Duration kWait = 10s;
const Endpoint kApp = Ep("198.18.0.2", 40001);
const Endpoint kServer = Ep("203.0.113.5", 443);

// An exchange of `rounds` small messages, each acknowledged before the next.
std::string exchange(TcpTestPeer& peer, PipeConn& server, int rounds) {
  std::string got;
  for (int i = 0; i < rounds; ++i) {
    std::string msg = "message " + std::to_string(i) + ";";
    EXPECT_TRUE(peer.Send(msg));
    EXPECT_TRUE(peer.PumpUntil([&] { return peer.AllAcked(); }));
    got += server.ReadAtLeast(msg.size());
  }
  return got;
}

std::string expected(int rounds) {
  std::string all;
  for (int i = 0; i < rounds; ++i) all += "message " + std::to_string(i) + ";";
  return all;
}

// One connection through the device to a server end that takes pushes.
class LwipDevicePush : public ::testing::Test {
 protected:
  DeviceHarness h;
  TcpTestPeer peer{h, kApp, kServer};
  std::shared_ptr<PipeConn> server;
  std::shared_ptr<PushTakingConn> taker;

  bool connect(int unfinishedEvery) {
    h.Dialer().TakePushes(unfinishedEvery);
    if (!peer.Connect()) return false;
    server = h.Dialer().NextServerConn(kWait);
    taker = h.Dialer().LastDialled<PushTakingConn>();
    return server && taker;
  }
};

TEST_F(LwipDevicePush, SmallMessagesArePushedOnTheInputThreadInOrder) {
  ASSERT_TRUE(connect(0));
  EXPECT_EQ(exchange(peer, *server, 20), expected(20));
  EXPECT_GT(taker->Pushes(), 0) << "the relay waited, yet nothing was pushed";
  EXPECT_EQ(taker->PushesOffThread(std::this_thread::get_id()), 0);

  // The end of the stream still follows the pushed data.
  peer.SendFin();
  EXPECT_EQ(server->ReadAll(), "");
  EXPECT_TRUE(server->PeerClosedWrite());
}

TEST_F(LwipDevicePush, PushesLeftUnfinishedAreCompletedByTheRelayBeforeMoreData) {
  ASSERT_TRUE(connect(2));
  EXPECT_EQ(exchange(peer, *server, 20), expected(20));
  EXPECT_EQ(taker->FinishedByReader(), taker->Pushes() / 2);

  // A burst without waiting for acknowledgements: whatever is pushed,
  // finished later or read by the relay keeps its place.
  std::string burst;
  for (int i = 0; i < 50; ++i) burst += "burst " + std::to_string(i) + ";";
  for (size_t at = 0; at < burst.size(); at += 37) ASSERT_TRUE(peer.Send(burst.substr(at, 37)));
  EXPECT_EQ(server->ReadAtLeast(burst.size()), burst);
  peer.SendFin();
  EXPECT_EQ(server->ReadAll(), "");
}

}  // namespace
}  // namespace korvel::network::testing
