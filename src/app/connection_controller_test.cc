#include "app/connection_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

#include "base/base64.h"
#include "base/logger.h"
#include "network_packets.h"
#include "platform/tun/windows_network_configurator.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/fake_wintun.h"
#include "tests/support/refusing_port.h"

namespace korvel::app {
namespace {

using korvel::testing::FakeProcessRunner;
using korvel::testing::FakeWintun;
using platform::Command;
using platform::CommandOutcome;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kPassword[] = "s3cret-Pa55";
constexpr char kCipherInfo[] = "chacha20-ietf-poly1305:s3cret-Pa55";

bool isNetsh(const Command& c) { return c.program == "netsh"; }

// netsh shows the address at once; PowerShell runs the route script with
// `routes` as its outcome.
FakeProcessRunner::Script windowsTools(CommandOutcome routes = {}) {
  return [routes](const Command& c) {
    if (isNetsh(c)) return CommandOutcome{"    IP Address:    10.0.85.2\r\n", Error()};
    return routes;
  };
}

// Windows' tools, with the first netsh call held until Release: a Connect
// that reaches it holds the controller's lock meanwhile.
class FirstNetshHeld {
 public:
  FakeProcessRunner::Script Script() {
    return [this, released = release_.get_future().share()](const Command& c) {
      if (isNetsh(c) && std::exchange(first_, false)) {
        entered_.set_value();
        released.wait();
      }
      return windowsTools()(c);
    };
  }
  void WaitUntilEntered() { entered_.get_future().wait(); }
  void Release() { release_.set_value(); }

 private:
  std::promise<void> entered_;
  std::promise<void> release_;
  bool first_ = true;  // netsh runs under the controller's lock
};

class ConnectionControllerTest : public ::testing::Test {
 protected:
  std::string sip002Key() const {
    return "ss://" + Base64RawURLEncode(kCipherInfo) +
           "@127.0.0.1:" + std::to_string(server_.port());
  }
  std::string legacyKey() const {
    return "ss://" +
           Base64RawURLEncode(std::string(kCipherInfo) +
                              "@127.0.0.1:" + std::to_string(server_.port())) +
           "#Korvel";
  }

  // A controller over the in-memory Wintun table, Windows' configuration tools
  // answered by `script`, and the real stack unless `configure_device` is given.
  std::unique_ptr<ConnectionController> controller(
      FakeProcessRunner::Script script = windowsTools(),
      std::function<Result<std::shared_ptr<network::IPDevice>>(transport::StreamDialerPtr,
                                                               network::PacketProxyPtr)>
          configure_device = nullptr) {
    runner_ = std::make_shared<FakeProcessRunner>(std::move(script));
    auto configurator =
        std::make_shared<platform::tun::WindowsNetworkConfigurator>(runner_, [](Duration) {});
    TunnelDevices devices = SystemTunnelDevices();
    devices.NewTUN = [this, configurator] {
      return platform::tun::NewWindowsTUN(wintun_, configurator);
    };
    if (configure_device) devices.ConfigureDevice = std::move(configure_device);
    return std::make_unique<ConnectionController>(std::move(devices));
  }

  // Everything that left the controller as text: log lines and commands with
  // their environment.
  std::string everythingShown(const LogCapture& log) const {
    std::string text;
    for (const std::string& line : log.Messages()) text += line + "\n";
    if (runner_) {
      for (const Command& c : runner_->Commands()) {
        text += korvel::testing::CommandLine(c) + "\n";
        for (const auto& [name, value] : c.env) text += name + "=" + value + "\n";
      }
    }
    return text;
  }

  // Every adapter created was closed again, and nothing touched a session
  // after it ended.
  void expectNoAdapterLeft(int failed_creates = 0) const {
    auto calls = wintun_->Calls();
    int created = std::count_if(calls.begin(), calls.end(), [](const std::string& c) {
      return c.starts_with("CreateAdapter");
    });
    int removed = std::count(calls.begin(), calls.end(), "CloseAdapter KorvelVPN (created)");
    EXPECT_EQ(created - failed_creates, removed) << ::testing::PrintToString(calls);
    EXPECT_FALSE(wintun_->UsedAfterEnd());
  }

  // The transport's server: a dial through the tunnel fails at once.
  korvel::testing::RefusingPort server_;
  std::shared_ptr<FakeWintun> wintun_ = std::make_shared<FakeWintun>();
  std::shared_ptr<FakeProcessRunner> runner_;
};

TEST_F(ConnectionControllerTest, ConnectRunsEveryStepInOrderAndDisconnectRemovesTheAdapter) {
  auto ctl = controller();
  LogCapture log;
  ASSERT_FALSE(ctl->Connect(sip002Key(), "us-1"));
  EXPECT_TRUE(ctl->IsConnected());

  std::string server = "127.0.0.1:" + std::to_string(server_.port());
  EXPECT_THAT(
      log.Messages(),
      ElementsAre("[VPN] Connecting with config: ss://REDACTED@" + server,
                  "[Wintun] Initializing...", "[Wintun] No existing adapter found (clean slate).",
                  "[Wintun] Creating new adapter...", "[Wintun] Adapter created successfully.",
                  "[Wintun] Starting session...", "[Wintun] Session started.",
                  "[Wintun] Configuring IP 10.0.85.2 via netsh... (Looping 10s)",
                  "[Wintun] Success: IP 10.0.85.2 already present on attempt 1.",
                  "[Routing] Configuring routes for Server: 127.0.0.1, TUN: 10.0.85.2...",
                  "[Routing] Routes configured successfully.",
                  "[VPN] TUN Device started. Routing traffic..."));
  auto commands = runner_->Commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[1].program, "powershell");
  EXPECT_THAT(
      commands[1].env,
      ElementsAre(std::pair<std::string, std::string>("KORVEL_SERVER_IPV4", "127.0.0.1"),
                  std::pair<std::string, std::string>("KORVEL_SERVER_IPV6", ""),
                  std::pair<std::string, std::string>("KORVEL_TUN_ADDRESS", "10.0.85.2"),
                  std::pair<std::string, std::string>("KORVEL_TUN_ADDRESS6", "fd9e:a603:e72a::2")));
  EXPECT_THAT(everythingShown(log), Not(HasSubstr(kPassword)));
  EXPECT_THAT(everythingShown(log), Not(HasSubstr(Base64RawURLEncode(kCipherInfo))));

  EXPECT_FALSE(ctl->Disconnect());
  EXPECT_FALSE(ctl->IsConnected());
  EXPECT_THAT(
      wintun_->Calls(),
      ElementsAre("OpenAdapter KorvelVPN", "CreateAdapter KorvelVPN KorvelVPN",
                  "StartSession 4194304", "EndSession", "CloseAdapter KorvelVPN (created)"));
  // The adapter-to-stack loop was waiting in Read; the close ends it with an error.
  EXPECT_THAT(log.Messages(),
              Contains("[VPN] Copy TUN->LWIP error: network device already closed"));
  expectNoAdapterLeft();
}

TEST_F(ConnectionControllerTest, ConnectedStateRefusesASecondConnectAndSurvivesReconnects) {
  auto ctl = controller();
  ASSERT_FALSE(ctl->Connect(sip002Key(), "us-1"));
  auto calls_before = wintun_->Calls();
  EXPECT_EQ(ctl->Connect(sip002Key(), "us-1").Message(), "already connected");
  EXPECT_TRUE(ctl->IsConnected());
  EXPECT_EQ(wintun_->Calls(), calls_before);

  ASSERT_FALSE(ctl->Disconnect());
  EXPECT_FALSE(ctl->Disconnect());  // while disconnected: nothing changes
  ASSERT_FALSE(ctl->Connect(sip002Key(), "us-1"));
  auto calls = wintun_->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "CreateAdapter KorvelVPN KorvelVPN"), 2);

  ctl.reset();  // the owner goes away while connected
  expectNoAdapterLeft();
}

TEST_F(ConnectionControllerTest, LegacyKeyIsNeverShownAndRoutesToTheServerItNames) {
  auto ctl = controller();
  LogCapture log;
  ASSERT_FALSE(ctl->Connect(legacyKey(), "us-1"));
  EXPECT_EQ(log.Messages().front(), "[VPN] Connecting with config: ss://REDACTED#REDACTED");
  EXPECT_THAT(log.Messages(),
              Contains("[Routing] Configuring routes for Server: 127.0.0.1, TUN: 10.0.85.2..."));
  std::string body = legacyKey().substr(5, legacyKey().find('#') - 5);
  EXPECT_THAT(everythingShown(log), Not(HasSubstr(body)));
  EXPECT_THAT(everythingShown(log), Not(HasSubstr(kPassword)));
}

TEST_F(ConnectionControllerTest, TheRouteGoesToTheHostTheChainConnectsToDirectly) {
  // Nothing here is dialed: building a chain makes no traffic.
  const std::string ss = "ss://" + Base64RawURLEncode(kCipherInfo) + "@198.18.1.4:8388";
  struct Case {
    std::string config;
    std::string host;
    std::string ipv4;
  } cases[] = {
      {"socks5://198.18.1.3:1080|" + ss, "198.18.1.3", "198.18.1.3"},
      {"socks5://localhost:1080|" + ss, "localhost", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    wintun_ = std::make_shared<FakeWintun>();
    auto ctl = controller();
    LogCapture log;
    Error err = ctl->Connect(c.config, "us-1");
    ASSERT_FALSE(err) << err.Message();
    EXPECT_THAT(log.Messages(), Contains("[Routing] Configuring routes for Server: " + c.host +
                                         ", TUN: 10.0.85.2..."));
    auto commands = runner_->Commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[1].env[0], std::make_pair(std::string("KORVEL_SERVER_IPV4"), c.ipv4));
    EXPECT_FALSE(ctl->Disconnect());
  }
}

TEST_F(ConnectionControllerTest, EveryFailedStepReportsItsMessageAndLeavesNoAdapter) {
  Error boom = Error::New("boom");
  struct Case {
    std::string name;
    std::string config;  // empty: the SIP002 key
    std::function<void(FakeWintun&)> wintun;
    FakeProcessRunner::Script tools;
    bool fail_device = false;
    std::string error_start;
    std::vector<std::string> expected_log;  // must appear, in this order
  };
  const std::vector<Case> cases = {
      {"registry rejects the type",
       "split:3|nosuch:1",
       nullptr,
       windowsTools(),
       false,
       "failed to create stream dialer: config type 'nosuch' is not registered",
       {"[VPN] Connecting with config: split:REDACTED|nosuch:REDACTED"}},
      // The stream strategies have no packet side, so a chain that ends in one
      // builds a stream dialer and then fails on the packet listener.
      {"chain without a packet side",
       "split:3|tlsfrag:1",
       nullptr,
       windowsTools(),
       false,
       "failed to create packet listener: config type 'tlsfrag' is not registered",
       {"[VPN] Connecting with config: split:REDACTED|tlsfrag:REDACTED"}},
      {"registry rejects the key",
       "ss://not-a-key@127.0.0.1:1",
       nullptr,
       windowsTools(),
       false,
       "failed to create stream dialer: failed to decode host string [ss://127.0.0.1:1]",
       {"[VPN] Connecting with config: ss://REDACTED@127.0.0.1:1"}},
      {"adapter not created",
       "",
       [&](FakeWintun& w) { w.FailCreate(boom); },
       windowsTools(),
       false,
       "failed to create TUN device: failed to create Wintun adapter: boom",
       {"[Wintun] CreateAdapter failed: boom"}},
      {"session not started",
       "",
       [&](FakeWintun& w) { w.FailStart(boom); },
       windowsTools(),
       false,
       "failed to create TUN device: failed to start Wintun session: boom",
       {"[Wintun] StartSession failed: boom"}},
      {"address never set",
       "",
       nullptr,
       [](const Command&) {
         return CommandOutcome{"not ready", Error::New("exit status 1")};
       },
       false,
       "failed to configure TUN: failed to configure IP after 10s. Last error: exit status 1, "
       "Output: not ready",
       {"[Wintun] Attempt 16/20 failed: exit status 1 | Out: not ready"}},
      {"route script fails",
       "",
       nullptr,
       windowsTools({"No default gateway found", Error::New("exit status 1")}),
       false,
       "failed to setup routes: failed to setup routes: exit status 1, output: No default "
       "gateway found",
       {"[VPN] Routing setup failed: failed to setup routes: exit status 1, output: No default "
        "gateway found"}},
      {"stack not attached",
       "",
       nullptr,
       windowsTools(),
       true,
       "failed to configure LWIP: both sd and pp are required",
       {"[Routing] Routes configured successfully."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wintun_ = std::make_shared<FakeWintun>();
    if (c.wintun) c.wintun(*wintun_);
    auto ctl = controller(c.tools, [&](auto, auto) -> Result<std::shared_ptr<network::IPDevice>> {
      if (c.fail_device) return Error::New("both sd and pp are required");
      ADD_FAILURE() << "the stack must not be attached";
      return Error::New("unexpected");
    });
    LogCapture log;
    Error err = ctl->Connect(c.config.empty() ? sip002Key() : c.config, "us-1");
    EXPECT_THAT(err.Message(), StartsWith(c.error_start));
    EXPECT_FALSE(ctl->IsConnected());
    auto messages = log.Messages();
    auto at = messages.begin();
    for (const std::string& line : c.expected_log) {
      at = std::find(at, messages.end(), line);
      EXPECT_NE(at, messages.end()) << line << "\n" << ::testing::PrintToString(messages);
    }
    EXPECT_THAT(messages, Not(Contains("[VPN] TUN Device started. Routing traffic...")));
    if (c.error_start.starts_with("failed to create stream dialer")) {
      EXPECT_THAT(wintun_->Calls(), IsEmpty());
    }
    expectNoAdapterLeft(c.error_start.find("Wintun adapter") != std::string::npos ? 1 : 0);
    EXPECT_THAT(everythingShown(log), Not(HasSubstr("not-a-key")));
  }
}

TEST_F(ConnectionControllerTest, CopyLoopsCarryPacketsBothWays) {
  auto ctl = controller();
  ASSERT_FALSE(ctl->Connect(sip002Key(), "us-1"));
  // The adapter-to-stack loop is idle in Read; then the SYN goes in, and once
  // the loop is back in Read the stack's answer has been written out.
  wintun_->WaitForEmptyReceives(1);
  using network::testing::Ep;
  network::testing::TcpSegment syn;
  syn.seq = 1000;
  syn.flags = network::testing::kSyn;
  syn.mss = 1460;
  wintun_->Deliver(network::testing::TcpPacket(Ep("10.0.85.2", 40000), Ep("198.18.7.7", 80), syn));
  wintun_->WaitForEmptyReceives(2);

  auto sent = wintun_->Sent();
  ASSERT_FALSE(sent.empty());
  auto answer = network::testing::ParsePacket(sent.front());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->src, Ep("198.18.7.7", 80));
  EXPECT_EQ(answer->dst, Ep("10.0.85.2", 40000));
  EXPECT_EQ(answer->tcp.flags, network::testing::kSyn | network::testing::kAck);
  EXPECT_EQ(answer->tcp.ack, 1001u);
  EXPECT_TRUE(answer->checksumsOk);
  EXPECT_FALSE(ctl->Disconnect());
  expectNoAdapterLeft();
}

TEST_F(ConnectionControllerTest, PacketsTheStackRefusesAreDroppedAndTrafficGoesOn) {
  auto ctl = controller();
  LogCapture log;
  ASSERT_FALSE(ctl->Connect(sip002Key(), "us-1"));
  using network::testing::Ep;
  const std::vector<std::vector<uint8_t>> refused = {
      {0x00, 0x01, 0x02},  // unknown IP version
      {0x45, 0x00, 0x00},  // short IPv4 packet
      {0x60, 0x00},        // short IPv6 packet
  };
  network::testing::TcpSegment syn{
      .seq = 1000, .flags = network::testing::kSyn, .mss = 1460, .payload = ""};
  std::vector<std::vector<uint8_t>> packets = refused;
  packets.push_back(network::testing::TcpPacket(Ep("10.0.85.2", 40001), Ep("198.18.7.7", 80), syn));
  // One at a time: once the loop finds the ring empty again it has handed the
  // packet to the stack (and the stack's answer to the SYN has been written out).
  wintun_->WaitForEmptyReceives(1);
  for (size_t i = 0; i < packets.size(); ++i) {
    wintun_->Deliver(packets[i]);
    wintun_->WaitForEmptyReceives(static_cast<int>(i) + 2);
  }

  auto sent = wintun_->Sent();
  ASSERT_FALSE(sent.empty());
  auto answer = network::testing::ParsePacket(sent.front());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->tcp.flags, network::testing::kSyn | network::testing::kAck);
  EXPECT_EQ(ctl->RefusedPackets(), 3u);
  EXPECT_TRUE(ctl->IsConnected());
  auto messages = log.Messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("[VPN] Dropped"); }),
            1);
  EXPECT_THAT(messages,
              Contains("[VPN] Dropped a packet the stack refused: unknown IP version (later ones "
                       "are only counted)"));
  EXPECT_THAT(messages, Not(Contains(HasSubstr("Copy TUN->LWIP"))));

  EXPECT_FALSE(ctl->Disconnect());
  EXPECT_THAT(log.Messages(),
              Contains("[VPN] 3 packets from the adapter were refused by the stack and dropped"));
  expectNoAdapterLeft();
}

// A stack device whose behaviour the test sets: Write answers every packet with
// `write_error` (success when empty); Read hands out `outgoing` and then waits
// for Close.
class ScriptedDevice : public network::IPDevice {
 public:
  ScriptedDevice(Error write_error, std::vector<std::vector<uint8_t>> outgoing)
      : write_error_(std::move(write_error)), outgoing_(outgoing.begin(), outgoing.end()) {}

  IoResult Read(Bytes buf) override {
    std::unique_lock lock(mu_);
    if (!outgoing_.empty()) {
      std::vector<uint8_t> packet = std::move(outgoing_.front());
      outgoing_.pop_front();
      std::copy(packet.begin(), packet.end(), buf.begin());
      return {packet.size(), Error()};
    }
    changed_.wait(lock, [&] { return closed_; });
    return {0, kEndOfStream};
  }
  IoResult Write(ConstBytes packet) override {
    if (write_error_) return {0, write_error_};
    return {packet.size(), Error()};
  }
  Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
    return Error();
  }
  int MTU() const override { return 1500; }
  void WaitForClose() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return closed_; });
  }

 private:
  const Error write_error_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::vector<uint8_t>> outgoing_;
  bool closed_ = false;
};

TEST_F(ConnectionControllerTest, AFailingAdapterOrStackTakesTheTunnelDown) {
  struct Case {
    std::string name;
    Error write_error;                           // the stack's answer to every packet in
    std::vector<std::vector<uint8_t>> outgoing;  // what the stack sends out
    std::function<void(FakeWintun&)> fail;       // after Connect
    std::vector<std::string> expected_log;
  };
  const std::vector<Case> cases = {
      {"the adapter cannot be read",
       Error(),
       {},
       [](FakeWintun& w) {
         w.FailReceive(Error::New("adapter is gone"));
         w.Deliver({0x45});  // wakes the waiting read
       },
       {"[VPN] Copy TUN->LWIP error: adapter is gone",
        "[VPN] Tunnel lost, disconnecting: reading the adapter: adapter is gone"}},
      {"the adapter cannot be written",
       Error(),
       {{0x45, 0x00}},
       [](FakeWintun& w) { w.FailAllocate(Error::New("adapter is going away")); },
       {"[VPN] Copy LWIP->TUN error: adapter is going away",
        "[VPN] Tunnel lost, disconnecting: writing to the adapter: adapter is going away"}},
      {"the stack as a whole has closed",
       kDeviceClosed,
       {},
       [](FakeWintun& w) {
         w.Deliver({0x45, 0x00, 0x00, 0x14});
       },
       {"[VPN] Copy TUN->LWIP error: network device already closed",
        "[VPN] Tunnel lost, disconnecting: writing to the stack: network device already "
        "closed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wintun_ = std::make_shared<FakeWintun>();
    // The adapter must fail only after the tunnel is up: the stack's packets
    // wait for the allocation the case lets fail.
    wintun_->HoldAllocations();
    // The case's device for the first tunnel, a well-behaved one afterwards.
    auto device = std::make_shared<ScriptedDevice>(c.write_error, c.outgoing);
    bool first = true;
    auto ctl =
        controller(windowsTools(), [&](auto, auto) -> Result<std::shared_ptr<network::IPDevice>> {
          if (!std::exchange(first, false)) {
            return std::shared_ptr<network::IPDevice>(
                std::make_shared<ScriptedDevice>(Error(), std::vector<std::vector<uint8_t>>{}));
          }
          return std::shared_ptr<network::IPDevice>(device);
        });
    std::promise<std::string> lost;
    ctl->OnTunnelLost([&](const Error& why) { lost.set_value(why.Message()); });
    LogCapture log;
    ASSERT_FALSE(ctl->Connect(sip002Key(), "us-1"));
    c.fail(*wintun_);
    wintun_->ReleaseAllocations();

    // The take-down closes the device while it holds the controller's lock; a
    // Connect refused by its precondition then returns only once it is done.
    device->WaitForClose();
    Error probe = Error::New("probe");
    EXPECT_EQ(ctl->Connect(sip002Key(), "us-1", [&] { return probe; }), probe);
    EXPECT_FALSE(ctl->IsConnected());
    auto messages = log.Messages();
    for (const std::string& line : c.expected_log) EXPECT_THAT(messages, Contains(line));
    EXPECT_EQ(
        std::count_if(messages.begin(), messages.end(),
                      [](const std::string& m) { return m.starts_with("[VPN] Tunnel lost"); }),
        1);
    expectNoAdapterLeft();
    // Whoever waits on the tunnel (korvel-cli connect) learns why it went.
    EXPECT_EQ("[VPN] Tunnel lost, disconnecting: " + lost.get_future().get(),
              c.expected_log.back());

    // Nothing is left to take down, and the next Connect starts afresh.
    EXPECT_FALSE(ctl->Disconnect());
    wintun_->FailReceive(Error());
    wintun_->FailAllocate(Error());
    ASSERT_FALSE(ctl->Connect(sip002Key(), "us-1"));
    EXPECT_TRUE(ctl->IsConnected());
    EXPECT_FALSE(ctl->Disconnect());
  }
}

TEST_F(ConnectionControllerTest, ConnectsNeverOverlapAndIsConnectedDoesNotWaitForThem) {
  FirstNetshHeld held;
  auto ctl = controller(held.Script());

  auto connecting = std::async(std::launch::async, [&] { return ctl->Connect(sip002Key(), "a"); });
  held.WaitUntilEntered();
  auto second = std::async(std::launch::async, [&] { return ctl->Connect(sip002Key(), "b"); });
  EXPECT_FALSE(ctl->IsConnected());  // answered while the first Connect holds the lock
  held.Release();
  EXPECT_FALSE(connecting.get());
  EXPECT_EQ(second.get().Message(), "already connected");
  auto calls = wintun_->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "CreateAdapter KorvelVPN KorvelVPN"), 1);
  EXPECT_FALSE(ctl->Disconnect());
  expectNoAdapterLeft();
}

// Connect's precondition (the App's signed-in check) runs under the lock: a
// Connect that waited for another one sees the state that one left, and a
// sign-out that happened while it waited.
TEST_F(ConnectionControllerTest, ThePreconditionIsCheckedUnderTheLock) {
  FirstNetshHeld held;
  auto ctl = controller(held.Script());
  std::atomic<bool> signed_in{true};
  auto signedIn = [&] { return signed_in ? Error() : Error::New("please login first"); };

  auto connecting =
      std::async(std::launch::async, [&] { return ctl->Connect(sip002Key(), "a", signedIn); });
  held.WaitUntilEntered();  // the first Connect holds the lock
  std::atomic<bool> saw_first_done{false};
  auto second = std::async(std::launch::async, [&] {
    return ctl->Connect(sip002Key(), "b", [&] {
      saw_first_done = ctl->IsConnected();
      return signedIn();
    });
  });
  signed_in = false;  // Logout clears the user, then waits for the lock to disconnect
  held.Release();
  EXPECT_FALSE(connecting.get());
  EXPECT_EQ(second.get().Message(), "please login first");
  EXPECT_TRUE(saw_first_done);
  EXPECT_FALSE(ctl->Disconnect());
  expectNoAdapterLeft();
}

}  // namespace
}  // namespace korvel::app
