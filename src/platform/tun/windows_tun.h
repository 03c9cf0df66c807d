#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "platform/tun/adapter_name.h"
#include "platform/tun/close_signal.h"
#include "platform/tun/network_configurator.h"
#include "platform/tun/wintun_api.h"

namespace korvel::platform::tun {

inline constexpr std::string_view kTunnelType = "KorvelVPN";
inline constexpr uint32_t kRingCapacity = 0x400000;
inline constexpr int kTunMTU = 1500;

// The program's virtual adapter "KorvelVPN" with one session on it: Read gives
// the IP packets that the system routes into the tunnel, Write injects packets
// coming back. Read and Write may run on different tasks at once, and Close may
// be called while they wait; after Close both fail with kDeviceClosed.
class WindowsTUN : public Reader, public Writer {
 public:
  WindowsTUN(std::shared_ptr<WintunApi> api, std::shared_ptr<NetworkConfigurator> configurator,
             std::unique_ptr<CloseSignal> close_signal, WintunAdapter* adapter,
             WintunSession* session);
  ~WindowsTUN() override;
  WindowsTUN(const WindowsTUN&) = delete;
  WindowsTUN& operator=(const WindowsTUN&) = delete;

  // One packet. A packet longer than `buf` is cut to its length; the rest is lost.
  // Waits while no packet is there.
  IoResult Read(Bytes buf) override;
  // One packet. When the send ring has no room the packet is dropped and Write
  // still succeeds: stopping the whole tunnel for one packet would be worse.
  IoResult Write(ConstBytes packet) override;
  // Ends the session once no Read or Write uses it any more, then removes the
  // adapter and returns that error. Later calls do nothing.
  Error Close();
  int MTU() const { return kTunMTU; }

  Error Configure(std::string_view address);
  Error SetupRoutes(const ServerRoute& server, std::string_view adapter_address,
                    std::string_view adapter_address6);

 private:
  // A Read or Write in progress: Close ends the session only once none is left.
  // Not ok() once the device is closed; the call must not touch the session then.
  class SessionUse {
   public:
    explicit SessionUse(WindowsTUN& tun);
    ~SessionUse();
    SessionUse(const SessionUse&) = delete;
    SessionUse& operator=(const SessionUse&) = delete;
    bool ok() const { return ok_; }

   private:
    WindowsTUN& tun_;
    bool ok_;
  };

  bool closed() const;

  std::shared_ptr<WintunApi> api_;
  std::shared_ptr<NetworkConfigurator> configurator_;
  std::unique_ptr<CloseSignal> close_signal_;
  WintunAdapter* adapter_;
  WintunSession* session_;
  ReadWaitEvent read_wait_event_;

  mutable std::mutex mu_;
  std::condition_variable idle_;  // users_ dropped to 0
  bool closed_ = false;
  int users_ = 0;
};

// Creates the adapter and starts its session through `api`; the configurator
// serves Configure and SetupRoutes.
Result<std::shared_ptr<WindowsTUN>> NewWindowsTUN(
    std::shared_ptr<WintunApi> api, std::shared_ptr<NetworkConfigurator> configurator);

// The same with the system's Wintun table (wintun.dll on Windows, /dev/net/tun on
// Linux) and the system's configurator.
Result<std::shared_ptr<WindowsTUN>> NewWindowsTUN();

}  // namespace korvel::platform::tun
