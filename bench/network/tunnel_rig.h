#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "netns_tun.h"
#include "network/lwip/lwip_device.h"

namespace korvel::bench {

// The tunnel's data path in a network namespace of the benchmark's own: a TUN
// device with 198.18.0.1/24, the IP device on it, and the two copy loops of the
// connection controller. Destinations 198.18.0.x:PORT are routed into the
// tunnel, whose dialer and packet listener connect to 127.0.0.1:PORT instead,
// so the far end is a loopback server of the same process.
class TunnelRig {
 public:
  static constexpr const char* kTarget = "198.18.0.2";

  // How packets leave the device: WriteTo hands each one to the TUN writer on
  // the stack's thread; Read is the plain rendezvous with a reader loop.
  enum class Handover { kWriteTo, kRead };

  // The rig, or nothing (with the reason) when the process could not get a
  // network namespace of its own (not root) or a TUN device.
  static TunnelRig* Get(std::string* why);

  // A fresh device and copy loops; the previous ones are closed.
  void Start(Handover handover);
  void Stop();

  // Packets through the device since Start: into the stack and out of it.
  uint64_t PacketsIn() const { return in_.load(std::memory_order_relaxed); }
  uint64_t PacketsOut() const { return out_.load(std::memory_order_relaxed); }

 private:
  explicit TunnelRig(std::unique_ptr<network::testing::LinuxTun> tun) : tun_(std::move(tun)) {}

  std::unique_ptr<network::testing::LinuxTun> tun_;
  std::shared_ptr<network::lwip::lwIPDevice> device_;
  std::thread toTun_;
  std::thread fromTun_;
  std::atomic<uint64_t> in_{0};
  std::atomic<uint64_t> out_{0};
};

// Moves the process into a network namespace of its own, with loopback up.
// Called before main, while the process has one thread; false when not root.
bool InPrivateNetwork();

}  // namespace korvel::bench
