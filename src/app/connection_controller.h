#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "base/task.h"
#include "network/ip_device.h"
#include "network/packet_proxy.h"
#include "platform/tun/windows_tun.h"
#include "transport/interfaces.h"

namespace korvel::app {

// The adapter's own address, also the one the tunnel routes point at.
inline constexpr char kTunAddress[] = "10.0.85.2";

// Where the controller gets its two devices: the adapter and the user-space
// stack attached to a transport. Tests hand in fakes.
struct TunnelDevices {
  std::function<Result<std::shared_ptr<platform::tun::WindowsTUN>>()> NewTUN;
  std::function<Result<std::shared_ptr<network::IPDevice>>(transport::StreamDialerPtr,
                                                           network::PacketProxyPtr)>
      ConfigureDevice;
};

// The system's adapter and the process's lwIP stack.
TunnelDevices SystemTunnelDevices();

// Brings the tunnel for one config URL up and takes it down again. Connect and
// Disconnect hold one lock for their whole run, so they never overlap; a failed
// Connect leaves no adapter behind.
class ConnectionController {
 public:
  ConnectionController();
  explicit ConnectionController(TunnelDevices devices);
  // Disconnects, so that no adapter outlives its owner.
  ~ConnectionController();
  ConnectionController(const ConnectionController&) = delete;
  ConnectionController& operator=(const ConnectionController&) = delete;

  // `server_id` names the server the user chose; the tunnel is built from
  // `config` alone.
  Error Connect(const std::string& config, const std::string& server_id);
  // Closes both devices and returns once both copy loops have ended.
  Error Disconnect();
  // Does not wait for a Connect or Disconnect in progress.
  bool IsConnected() const { return isConnected_.load(); }

 private:
  void closeAdapter();
  void startCopyLoops(std::shared_ptr<platform::tun::WindowsTUN> tun,
                      std::shared_ptr<network::IPDevice> device);

  TunnelDevices devices_;
  std::mutex mu_;  // held for the whole of Connect and Disconnect
  std::shared_ptr<platform::tun::WindowsTUN> tunDevice_;
  std::shared_ptr<network::IPDevice> lwipDevice_;
  std::atomic<bool> isConnected_{false};
  WaitGroup copyLoops_;
};

}  // namespace korvel::app
