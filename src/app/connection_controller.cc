#include "app/connection_controller.h"

#include <vector>

#include "app/bypass_route.h"
#include "app/server_pin.h"
#include "app/tunnel_config.h"
#include "base/context.h"
#include "base/io.h"
#include "base/logger.h"
#include "network/lwip/lwip_device.h"
#include "network/lwip/stack_adapter.h"
#include "network/packet_listener_proxy.h"

namespace korvel::app {

TunnelDevices SystemTunnelDevices() {
  return TunnelDevices{
      .NewTUN = [] { return platform::tun::NewWindowsTUN(); },
      .ConfigureDevice = [](transport::StreamDialerPtr sd, network::PacketProxyPtr pp)
          -> Result<std::shared_ptr<network::IPDevice>> {
        auto device = network::lwip::ConfigureDevice(std::move(sd), std::move(pp));
        if (!device.ok()) return device.error();
        return std::shared_ptr<network::IPDevice>(std::move(*device));
      },
  };
}

ConnectionController::ConnectionController() : ConnectionController(SystemTunnelDevices()) {}

ConnectionController::ConnectionController(TunnelDevices devices) : devices_(std::move(devices)) {}

ConnectionController::~ConnectionController() {
  (void)Disconnect();
  // The loops have ended, so no take-down starts after this; those already
  // started find the tunnel gone and return.
  takedowns_.Wait();
}

Error ConnectionController::Connect(const std::string& config, const std::string& server_id,
                                    const std::function<Error()>& precondition) {
  std::lock_guard lock(mu_);
  if (precondition) {
    if (Error err = precondition()) return err;
  }
  if (isConnected_) return Error::New("already connected");
  Logf("[VPN] Connecting with config: {}", MaskedConfig(config));

  // The transport lives as long as the tunnel, whatever the caller's context.
  Context background = Context::Background();
  auto pin = std::make_shared<ServerPin>();
  auto providers = NewPinnedProviders(pin);
  auto dialer = providers->NewStreamDialer(background, config);
  if (!dialer.ok()) return Wrapf(dialer.error(), "failed to create stream dialer");
  auto listener = providers->NewPacketListener(background, config);
  if (!listener.ok()) return Wrapf(listener.error(), "failed to create packet listener");
  auto proxy = network::NewPacketProxyFromPacketListener(*listener);
  if (!proxy.ok()) return Wrapf(proxy.error(), "failed to create packet proxy");

  auto tun = devices_.NewTUN();
  if (!tun.ok()) return Wrapf(tun.error(), "failed to create TUN device");
  if (Error err = (*tun)->Configure(kTunAddress)) {
    (void)(*tun)->Close();
    return Wrapf(err, "failed to configure TUN");
  }
  tunDevice_ = *tun;

  // The host the transport itself connects to keeps the old route. It is
  // resolved now, while the DNS servers are still reached the old way, and the
  // transport dials those same addresses from now on.
  auto server = ResolveServerRoute(ServerHost(config));
  if (Error err = server.ok() ? tunDevice_->SetupRoutes(*server, kTunAddress, kTunAddress6)
                              : server.error()) {
    Logf("[VPN] Routing setup failed: {}", err);
    closeAdapter();
    return Wrapf(err, "failed to setup routes");
  }
  pin->Set(*server);

  auto device = devices_.ConfigureDevice(*dialer, *proxy);
  if (!device.ok()) {
    closeAdapter();
    return Wrapf(device.error(), "failed to configure LWIP");
  }
  lwipDevice_ = *device;

  refusedPackets_ = 0;
  startCopyLoops(tunDevice_, lwipDevice_);
  LogLine("[VPN] TUN Device started. Routing traffic...");
  isConnected_ = true;
  return Error();
}

Error ConnectionController::Disconnect() {
  std::lock_guard lock(mu_);
  disconnectLocked();
  return Error();
}

void ConnectionController::disconnectLocked() {
  closeAdapter();
  if (lwipDevice_) {
    (void)lwipDevice_->Close();
    lwipDevice_.reset();
  }
  // Closing both devices has ended both loops or is ending them now; waiting
  // for them means nothing of this tunnel still runs when the next one starts.
  copyLoops_.Wait();
  if (isConnected_.exchange(false) && refusedPackets_ > 0) {
    Logf("[VPN] {} packets from the adapter were refused by the stack and dropped",
         refusedPackets_.load());
  }
}

void ConnectionController::closeAdapter() {
  if (!tunDevice_) return;
  (void)tunDevice_->Close();
  tunDevice_.reset();
}

// Each loop holds its own references to both devices, so clearing the fields
// does not pull them away from a loop that is still winding down. The loops
// run on different tasks because the stack's output waits for the
// stack-to-adapter loop while it holds the stack lock. A loop that ends while
// its tunnel is still up means the tunnel is dead: it is taken down.
void ConnectionController::startCopyLoops(TUNPtr tun, DevicePtr device) {
  copyLoops_.Add(2);
  Go([this, tun, device] {
    // The device's WriteTo hands every packet the stack sends to the adapter;
    // it ends when the stack closes or the adapter fails.
    IoResult copied = Copy(*tun, *device);
    if (copied.err) Logf("[VPN] Copy LWIP->TUN error: {}", copied.err);
    tunnelLost(tun, copied.err ? Wrapf(copied.err, "writing to the adapter")
                               : Error::New("the stack closed"));
    copyLoops_.Done();
  });
  Go([this, tun, device] {
    Error err = copyAdapterToStack(*tun, *device);
    // The log line names the device's own error; the take-down says which side.
    Logf("[VPN] Copy TUN->LWIP error: {}", err.Unwrap());
    tunnelLost(tun, err);
    copyLoops_.Done();
  });
}

// One packet per Read and one Write per packet, all through one buffer that
// holds the largest packet the adapter gives (a large TCP segment). A
// packet the stack refuses on its own (an unknown IP version, a packet cut
// short, one it cannot take in) is dropped and counted: a single odd packet
// from some program must not stop all traffic. Only a failure of the adapter
// or of the stack as a whole ends the loop.
Error ConnectionController::copyAdapterToStack(platform::tun::WindowsTUN& tun,
                                               network::IPDevice& device) {
  std::vector<uint8_t> buffer(platform::tun::kMaxPacketSize);
  for (;;) {
    IoResult in = tun.Read(buffer);
    if (in.err) return Wrapf(in.err, "reading the adapter");
    IoResult out = device.Write(ConstBytes(buffer.data(), in.n));
    if (!out.err) continue;
    if (out.err.Is(kDeviceClosed) || out.err.Is(network::lwip::kStackClosed)) {
      return Wrapf(out.err, "writing to the stack");
    }
    if (refusedPackets_.fetch_add(1) == 0) {
      Logf("[VPN] Dropped a packet the stack refused: {} (later ones are only counted)", out.err);
    }
  }
}

void ConnectionController::tunnelLost(TUNPtr tun, Error why) {
  // Not here: Disconnect holds the lock while it waits for this loop to end.
  takedowns_.Add();
  Go([this, tun = std::move(tun), why = std::move(why)] {
    bool lost = false;
    {
      std::lock_guard lock(mu_);
      // Cleared or replaced: Disconnect (or an earlier take-down) came first.
      if (tunDevice_ == tun) {
        Logf("[VPN] Tunnel lost, disconnecting: {}", why);
        disconnectLocked();
        lost = true;
      }
    }
    if (lost && onTunnelLost_) onTunnelLost_(why);
    takedowns_.Done();
  });
}

}  // namespace korvel::app
