#include "app/connection_controller.h"

#include <vector>

#include "app/tunnel_config.h"
#include "base/context.h"
#include "base/io.h"
#include "base/logger.h"
#include "configurl/default_providers.h"
#include "network/lwip/lwip_device.h"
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

ConnectionController::~ConnectionController() { (void)Disconnect(); }

Error ConnectionController::Connect(const std::string& config, const std::string& server_id) {
  std::lock_guard lock(mu_);
  if (isConnected_) return Error::New("already connected");
  Logf("[VPN] Connecting with config: {}", MaskedConfig(config));

  // The transport lives as long as the tunnel, whatever the caller's context.
  Context background = Context::Background();
  auto providers = configurl::NewDefaultProviders();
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

  if (Error err = tunDevice_->SetupRoutes(ServerHost(config), kTunAddress)) {
    Logf("[VPN] Routing setup failed: {}", err);
    closeAdapter();
    return Wrapf(err, "failed to setup routes");
  }

  auto device = devices_.ConfigureDevice(*dialer, *proxy);
  if (!device.ok()) {
    closeAdapter();
    return Wrapf(device.error(), "failed to configure LWIP");
  }
  lwipDevice_ = *device;

  startCopyLoops(tunDevice_, lwipDevice_);
  LogLine("[VPN] TUN Device started. Routing traffic...");
  isConnected_ = true;
  return Error();
}

Error ConnectionController::Disconnect() {
  std::lock_guard lock(mu_);
  closeAdapter();
  if (lwipDevice_) {
    (void)lwipDevice_->Close();
    lwipDevice_.reset();
  }
  // Closing both devices has ended both loops or is ending them now; waiting
  // for them means nothing of this tunnel still runs when the next one starts.
  copyLoops_.Wait();
  isConnected_ = false;
  return Error();
}

void ConnectionController::closeAdapter() {
  if (!tunDevice_) return;
  (void)tunDevice_->Close();
  tunDevice_.reset();
}

// Each loop holds its own references to both devices, so clearing the fields
// does not pull them away from a loop that is still winding down. The loops
// run on different tasks because the stack's output waits for the
// stack-to-adapter loop while it holds the stack lock.
void ConnectionController::startCopyLoops(std::shared_ptr<platform::tun::WindowsTUN> tun,
                                          std::shared_ptr<network::IPDevice> device) {
  copyLoops_.Add(2);
  Go([this, tun, device] {
    // The device's WriteTo hands every packet the stack sends to the adapter.
    IoResult copied = Copy(*tun, *device);
    if (copied.err) Logf("[VPN] Copy LWIP->TUN error: {}", copied.err);
    copyLoops_.Done();
  });
  Go([this, tun, device] {
    // One packet per Read and one Write per packet, all through this buffer.
    std::vector<uint8_t> buffer(kCopyBufferSize);
    IoResult copied = CopyBuffer(*device, *tun, buffer);
    if (copied.err) Logf("[VPN] Copy TUN->LWIP error: {}", copied.err);
    copyLoops_.Done();
  });
}

}  // namespace korvel::app
