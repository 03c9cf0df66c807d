#include "app/connection_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/base64.h"
#include "base/logger.h"
#include "network_packets.h"
#include "platform/tun/windows_network_configurator.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/fake_wintun.h"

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

// A port on loopback that refuses connections: bound, never listening. The
// transport's server lives there, so a dial through the tunnel fails at once
// and nothing outside this machine is ever addressed.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

bool isNetsh(const Command& c) { return c.program == "netsh"; }

// netsh shows the address at once; PowerShell runs the route script with
// `routes` as its outcome.
FakeProcessRunner::Script windowsTools(CommandOutcome routes = {}) {
  return [routes](const Command& c) {
    if (isNetsh(c)) return CommandOutcome{"    IP Address:    10.0.85.2\r\n", Error()};
    return routes;
  };
}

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

  RefusingPort server_;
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
  EXPECT_THAT(commands[1].env,
              ElementsAre(std::pair<std::string, std::string>("KORVEL_SERVER_HOST", "127.0.0.1"),
                          std::pair<std::string, std::string>("KORVEL_TUN_ADDRESS", "10.0.85.2")));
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
  EXPECT_EQ(log.Messages().front(), "[VPN] Connecting with config: ss://REDACTED#Korvel");
  EXPECT_THAT(log.Messages(),
              Contains("[Routing] Configuring routes for Server: 127.0.0.1, TUN: 10.0.85.2..."));
  std::string body = legacyKey().substr(5, legacyKey().find('#') - 5);
  EXPECT_THAT(everythingShown(log), Not(HasSubstr(body)));
  EXPECT_THAT(everythingShown(log), Not(HasSubstr(kPassword)));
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
       {"[VPN] Connecting with config: split:3|nosuch:1"}},
      // The stream strategies have no packet side, so a chain that ends in one
      // builds a stream dialer and then fails on the packet listener.
      {"chain without a packet side",
       "split:3|tlsfrag:1",
       nullptr,
       windowsTools(),
       false,
       "failed to create packet listener: config type 'tlsfrag' is not registered",
       {"[VPN] Connecting with config: split:3|tlsfrag:1"}},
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
  network::testing::TcpSegment syn{.seq = 1000, .flags = network::testing::kSyn, .mss = 1460};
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

TEST_F(ConnectionControllerTest, FailedCopyLoopsAreLoggedAndTheTunnelStaysConnected) {
  // A device that refuses every incoming packet and sends one packet out.
  class RefusingDevice : public network::IPDevice {
   public:
    IoResult Read(Bytes buf) override {
      std::unique_lock lock(mu_);
      if (!sent_) {
        sent_ = true;
        buf[0] = 0x45;
        return {20, Error()};
      }
      closed_cv_.wait(lock, [&] { return closed_; });
      return {0, kEndOfStream};
    }
    IoResult Write(ConstBytes packet) override {
      std::call_once(written_once_, [&] { written_.set_value(); });
      return {0, Error::New("unknown IP version")};
    }
    Error Close() override {
      std::lock_guard lock(mu_);
      closed_ = true;
      closed_cv_.notify_all();
      return Error();
    }
    int MTU() const override { return 1500; }
    void WaitForWrite() { written_.get_future().wait(); }

   private:
    std::mutex mu_;
    std::condition_variable closed_cv_;
    bool sent_ = false;
    bool closed_ = false;
    std::once_flag written_once_;
    std::promise<void> written_;
  };
  auto device = std::make_shared<RefusingDevice>();
  wintun_->FailAllocate(Error::New("adapter is going away"));
  wintun_->HoldAllocations();
  auto ctl =
      controller(windowsTools(), [&](auto, auto) -> Result<std::shared_ptr<network::IPDevice>> {
        return std::shared_ptr<network::IPDevice>(device);
      });
  LogCapture log;
  ASSERT_FALSE(ctl->Connect(sip002Key(), "us-1"));

  wintun_->Deliver({0x00, 0x01, 0x02});
  device->WaitForWrite();            // the adapter-to-stack loop met its error
  wintun_->WaitForHeldAllocation();  // the stack-to-adapter loop is in its Write
  wintun_->ReleaseAllocations();     // ... which now fails
  EXPECT_TRUE(ctl->IsConnected());
  EXPECT_FALSE(ctl->Disconnect());
  EXPECT_THAT(log.Messages(), Contains("[VPN] Copy TUN->LWIP error: unknown IP version"));
  EXPECT_THAT(log.Messages(), Contains("[VPN] Copy LWIP->TUN error: adapter is going away"));
  expectNoAdapterLeft();
}

TEST_F(ConnectionControllerTest, ConnectsNeverOverlapAndIsConnectedDoesNotWaitForThem) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool first = true;
  auto ctl = controller([&, released](const Command& c) {
    if (isNetsh(c) && first) {
      first = false;
      entered.set_value();
      released.wait();
    }
    return windowsTools()(c);
  });

  auto connecting = std::async(std::launch::async, [&] { return ctl->Connect(sip002Key(), "a"); });
  entered.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return ctl->Connect(sip002Key(), "b"); });
  EXPECT_FALSE(ctl->IsConnected());  // answered while the first Connect holds the lock
  release.set_value();
  EXPECT_FALSE(connecting.get());
  EXPECT_EQ(second.get().Message(), "already connected");
  auto calls = wintun_->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "CreateAdapter KorvelVPN KorvelVPN"), 1);
  EXPECT_FALSE(ctl->Disconnect());
  expectNoAdapterLeft();
}

}  // namespace
}  // namespace korvel::app
