#pragma once

#include <atomic>
#include <cstdint>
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
// Its IPv6 address (prefix length 64), so that IPv6 is routed into the tunnel
// too: a unique local address of ours, from the randomly chosen prefix
// fd9e:a603:e72a::/48. The stack's end of the link is fd9e:a603:e72a::1.
inline constexpr char kTunAddress6[] = "fd9e:a603:e72a::2";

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
// Connect leaves no adapter behind. A tunnel whose adapter or stack fails while
// it runs is taken down as Disconnect would, so IsConnected never reports a
// dead tunnel for long.
class ConnectionController {
 public:
  ConnectionController();
  explicit ConnectionController(TunnelDevices devices);
  // Disconnects, so that no adapter outlives its owner.
  ~ConnectionController();
  ConnectionController(const ConnectionController&) = delete;
  ConnectionController& operator=(const ConnectionController&) = delete;

  // `server_id` names the server the user chose; the tunnel is built from
  // `config` alone. `precondition`, when given, runs first under the lock, so
  // that what it checks still holds when the tunnel comes up; its error is
  // returned as it is.
  Error Connect(const std::string& config, const std::string& server_id,
                const std::function<Error()>& precondition = nullptr);
  // Closes both devices and returns once both copy loops have ended.
  Error Disconnect();
  // Does not wait for a Connect or Disconnect in progress.
  bool IsConnected() const { return isConnected_.load(); }
  // Packets from the adapter that the stack refused (not IP, cut short, ...)
  // since the last Connect. They are dropped; the tunnel goes on.
  uint64_t RefusedPackets() const { return refusedPackets_.load(); }
  // Called, on a task of its own, after a tunnel that failed by itself has been
  // taken down; not after Disconnect. Set it before the first Connect.
  void OnTunnelLost(std::function<void(const Error& why)> callback) {
    onTunnelLost_ = std::move(callback);
  }

 private:
  using TUNPtr = std::shared_ptr<platform::tun::WindowsTUN>;
  using DevicePtr = std::shared_ptr<network::IPDevice>;

  void closeAdapter();
  void disconnectLocked();
  void startCopyLoops(TUNPtr tun, DevicePtr device);
  Error copyAdapterToStack(platform::tun::WindowsTUN& tun, network::IPDevice& device);
  // A copy loop of `tun` ended by itself: takes that tunnel down on a task of
  // its own, unless it is already gone.
  void tunnelLost(TUNPtr tun, Error why);

  TunnelDevices devices_;
  std::mutex mu_;  // held for the whole of Connect and Disconnect
  TUNPtr tunDevice_;
  DevicePtr lwipDevice_;
  std::atomic<bool> isConnected_{false};
  std::atomic<uint64_t> refusedPackets_{0};
  WaitGroup copyLoops_;
  WaitGroup takedowns_;  // tasks started by tunnelLost
  std::function<void(const Error&)> onTunnelLost_;
};

}  // namespace korvel::app
