// Hand-made TCP segments through the IP device: the stack terminates each
// connection, the TCP handler dials its destination through a recording
// dialer, and the relay carries the bytes with half-close.
#include <gtest/gtest.h>

#include <thread>

#include "base/task.h"
#include "network_device_harness.h"

namespace korvel::network::testing {
namespace {

using namespace std::chrono_literals;

constexpr Duration kWait = 10s;

struct Family {
  const char* name;
  Endpoint app;
  Endpoint server;
};

const Family kFamilies[] = {
    {"IPv4", Ep("198.18.0.2", 40001), Ep("203.0.113.5", 443)},
    {"IPv6", Ep("fd00::2", 40001), Ep("2001:db8::5", 443)},
};

class LwipDeviceTcpTest : public ::testing::TestWithParam<Family> {
 protected:
  DeviceHarness h;
  TcpTestPeer peer{h, GetParam().app, GetParam().server};

  std::shared_ptr<PipeConn> connect() {
    EXPECT_TRUE(peer.Connect());
    return h.Dialer().NextServerConn(kWait);
  }
};

TEST_P(LwipDeviceTcpTest, AcceptsAnyDestinationDialsItAndRelaysBothWays) {
  auto server = connect();
  ASSERT_TRUE(server);
  EXPECT_EQ(h.Dialer().Dialed(), std::vector<std::string>{GetParam().server.String()});

  ASSERT_TRUE(peer.Send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(server->ReadAtLeast(18), "GET / HTTP/1.1\r\n\r\n");

  std::string reply(100000, 'r');
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(WriteAll(*server, AsBytes(reply)).err.ok());
  ASSERT_TRUE(peer.WaitData(reply.size()));
  EXPECT_EQ(peer.Received(), reply);
  EXPECT_TRUE(peer.PumpUntil([&] { return peer.AllAcked(); }));
}

// A server stream that reads ahead hands several pieces over in one gathered
// write: they reach the application whole and in order, and only the end of
// each gathered write is pushed, so a burst leaves as one run of segments.
TEST_P(LwipDeviceTcpTest, GatheredWritesArriveInOrderAndArePushedOncePerWrite) {
  h.Dialer().GatherReads();
  auto server = connect();
  ASSERT_TRUE(server);
  std::shared_ptr<GatheringConn> gathering = h.Dialer().LastDialled<GatheringConn>();
  ASSERT_TRUE(gathering);

  std::string reply(300000, 'r');
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<char>('a' + i * 7 % 26);
  for (size_t at = 0; at < reply.size(); at += 40000) {
    ASSERT_TRUE(
        WriteAll(*server, AsBytes(reply).subspan(at, std::min<size_t>(40000, reply.size() - at)))
            .err.ok());
  }
  server->CloseWrite();
  ASSERT_TRUE(peer.WaitFin());
  EXPECT_EQ(peer.Received(), reply);
  EXPECT_GT(gathering->Gathers(), 0u);
  EXPECT_LE(peer.Pushes(), gathering->Gathers());
}

TEST_P(LwipDeviceTcpTest, ApplicationClosesFirstAndStillGetsTheAnswer) {
  auto server = connect();
  ASSERT_TRUE(server);
  ASSERT_TRUE(peer.Send("request"));
  peer.SendFin();
  EXPECT_EQ(server->ReadAll(), "request");  // ends with the end of the stream
  ASSERT_TRUE(WriteAll(*server, AsBytes("answer after your FIN")).err.ok());
  server->CloseWrite();
  ASSERT_TRUE(peer.WaitFin());
  EXPECT_EQ(peer.Received(), "answer after your FIN");
  EXPECT_FALSE(peer.ResetReceived());
}

TEST_P(LwipDeviceTcpTest, ServerClosesFirstAndTheUploadGoesOn) {
  auto server = connect();
  ASSERT_TRUE(server);
  ASSERT_TRUE(WriteAll(*server, AsBytes("bye")).err.ok());
  server->CloseWrite();
  ASSERT_TRUE(peer.WaitFin());
  EXPECT_EQ(peer.Received(), "bye");

  ASSERT_TRUE(peer.Send("still talking"));
  EXPECT_EQ(server->ReadAtLeast(13), "still talking");
  peer.SendFin();
  std::string rest = server->ReadAll();
  EXPECT_EQ(rest, "");
  EXPECT_TRUE(peer.PumpUntil([&] { return peer.AllAcked(); }));
  EXPECT_FALSE(peer.ResetReceived());
}

// The server closing first leaves the stack in TIME-WAIT, while the kernel on
// the application's side keeps none and may hand the same source port to the
// next connect at once, with a higher initial sequence number.
TEST_P(LwipDeviceTcpTest, ANewSynOnThePortsOfAConnectionInTimeWaitOpensANewOne) {
  auto server = connect();
  ASSERT_TRUE(server);
  ASSERT_TRUE(WriteAll(*server, AsBytes("bye")).err.ok());
  server->CloseWrite();
  ASSERT_TRUE(peer.WaitFin());
  peer.SendFin();
  EXPECT_EQ(server->ReadAll(), "");
  ASSERT_TRUE(peer.PumpUntil([&] { return peer.AllAcked(); }));
  server->Close();

  TcpTestPeer again{h, GetParam().app, GetParam().server, 1000000};
  ASSERT_TRUE(again.Connect());
  auto next = h.Dialer().NextServerConn(kWait);
  ASSERT_TRUE(next);
  ASSERT_TRUE(again.Send("hello again"));
  EXPECT_EQ(next->ReadAtLeast(11), "hello again");
}

TEST_P(LwipDeviceTcpTest, RefusedDialResetsTheAcceptedConnection) {
  h.Dialer().Refuse(GetParam().server.String());
  EXPECT_TRUE(peer.Connect());  // the handshake completes before the dial
  EXPECT_TRUE(peer.WaitReset());
  EXPECT_EQ(h.Dialer().Dialed(), std::vector<std::string>{GetParam().server.String()});
}

TEST_P(LwipDeviceTcpTest, DataSentBeforeTheDialCompletesIsHeldBack) {
  h.Dialer().HoldDials();
  ASSERT_TRUE(peer.Connect());
  ASSERT_TRUE(peer.Send("early bytes"));
  h.Dialer().ReleaseDials();
  auto server = h.Dialer().NextServerConn(kWait);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->ReadAtLeast(11), "early bytes");
}

std::string uploadPattern() {
  std::string upload(2 * 1024 * 1024, 0);
  for (size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>(i * 7 % 251);
  return upload;
}

// The most the stack advertises to a peer without window scaling, as ours.
constexpr uint32_t kStackWindow = 65535;

// Sends `upload` while nobody reads at the server, until the stack stops
// taking data; then the server takes that backlog, and the rest goes. Once
// the server has everything, the window is open again. What the server got.
std::string uploadPastAClosedWindow(TcpTestPeer& peer, PipeConn& server,
                                    const std::string& upload) {
  size_t sent = 0;
  while (sent < upload.size()) {
    sent += peer.SendWhatFits(std::string_view(upload).substr(sent));
    EXPECT_TRUE(peer.PumpUntil([&] { return peer.AllAcked(); }));
    if (peer.Window() == 0) break;
  }
  EXPECT_EQ(peer.Window(), 0u);
  EXPECT_LT(sent, upload.size());

  std::string got = server.ReadAtLeast(sent);
  std::thread reader([&] { got += server.ReadAtLeast(upload.size() - sent); });
  EXPECT_TRUE(peer.Send(std::string_view(upload).substr(sent)));
  reader.join();
  EXPECT_TRUE(peer.PumpUntil([&] { return peer.Window() >= kStackWindow / 2; }))
      << "the window stayed at " << peer.Window();
  return got;
}

TEST_P(LwipDeviceTcpTest, WindowClosesWhileTheServerDoesNotReadAndReopensAsItDoes) {
  h.Dialer().SetPipeCapacity(1024);
  auto server = connect();
  ASSERT_TRUE(server);
  const std::string upload = uploadPattern();
  EXPECT_TRUE(uploadPastAClosedWindow(peer, *server, upload) == upload);
}

// A relay that takes what has already arrived after each full read (as the
// Shadowsocks writer does) takes the backlog in large bites, and each such
// read reopens the window as a blocking one does.
TEST_P(LwipDeviceTcpTest, ReadsOfWhatHasArrivedTakeTheBacklogInOrderAndReopenTheWindow) {
  h.Dialer().SetPipeCapacity(1024);
  h.Dialer().ScatterReads();
  auto server = connect();
  ASSERT_TRUE(server);
  std::shared_ptr<ScatteringConn> scattering = h.Dialer().LastDialled<ScatteringConn>();
  ASSERT_TRUE(scattering);
  const std::string upload = uploadPattern();
  EXPECT_TRUE(uploadPastAClosedWindow(peer, *server, upload) == upload);
  EXPECT_GT(scattering->Scattered(), 0u);

  peer.SendFin();
  EXPECT_EQ(server->ReadAll(), "");
  EXPECT_TRUE(server->PeerClosedWrite());
}

TEST_P(LwipDeviceTcpTest, ClosingTheDeviceAbortsConnectionsAndTheirRelaysEnd) {
  size_t before = LiveTasks();
  auto server = connect();
  ASSERT_TRUE(server);
  ASSERT_TRUE(peer.Send("x"));
  EXPECT_EQ(server->ReadAtLeast(1), "x");
  h.Close();
  EXPECT_EQ(server->ReadAll(), "");  // the upload ended: the server sees the end
  server->Close();
  server.reset();
  EXPECT_TRUE(WaitForLiveTasks(before - 1, kWait));  // the timer task is gone too
}

INSTANTIATE_TEST_SUITE_P(Families, LwipDeviceTcpTest, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LwipDeviceTcpManyTest, ManyConnectionsAtOnceAllComplete) {
  DeviceHarness h;
  constexpr int kConns = 100;
  std::vector<std::unique_ptr<TcpTestPeer>> peers;
  for (int i = 0; i < kConns; ++i) {
    peers.push_back(
        std::make_unique<TcpTestPeer>(h, Ep("198.18.0.2", static_cast<uint16_t>(20000 + i)),
                                      Ep("203.0.113.5", static_cast<uint16_t>(1000 + i))));
    ASSERT_TRUE(peers.back()->Connect()) << i;
  }
  std::vector<std::shared_ptr<PipeConn>> servers;
  for (int i = 0; i < kConns; ++i) {
    servers.push_back(h.Dialer().NextServerConn(kWait));
    ASSERT_TRUE(servers.back());
  }
  for (auto& s : servers) {
    std::string who = s->LocalAddr().String();  // the dialled address
    ASSERT_TRUE(WriteAll(*s, AsBytes(who)).err.ok());
    s->CloseWrite();
  }
  for (int i = 0; i < kConns; ++i) {
    ASSERT_TRUE(peers[i]->WaitFin()) << i;
    EXPECT_EQ(peers[i]->Received(), Ep("203.0.113.5", static_cast<uint16_t>(1000 + i)).String());
  }
}

}  // namespace
}  // namespace korvel::network::testing
