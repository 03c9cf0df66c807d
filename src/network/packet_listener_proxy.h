#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "network/packet_proxy.h"
#include "transport/interfaces.h"

namespace korvel::network {

// A PacketProxy that gives every session its own unbound datagram socket from a
// PacketListener, so whatever transport the listener speaks carries the
// tunnel's UDP unchanged. A session closes itself when nothing has been sent
// through it for the write-idle timeout; answers do not keep it alive.
class PacketListenerProxy final : public PacketProxy {
 public:
  static constexpr Duration kDefaultWriteIdleTimeout = std::chrono::seconds(30);
  // Length of every answer buffer: an answer longer than this is dropped.
  static constexpr size_t kAnswerBufferSize = 2048;

  explicit PacketListenerProxy(transport::PacketListenerPtr listener);

  Result<std::shared_ptr<PacketRequestSender>> NewSession(
      std::shared_ptr<PacketResponseReceiver> receiver) override;

  Duration WriteIdleTimeout() const { return writeIdleTimeout_; }
  void SetWriteIdleTimeout(Duration d) { writeIdleTimeout_ = d; }

 private:
  transport::PacketListenerPtr listener_;
  Duration writeIdleTimeout_ = kDefaultWriteIdleTimeout;
};

// An option of NewPacketProxyFromPacketListener; an error ends the creation.
using PacketListenerProxyOption = std::function<Error(PacketListenerProxy&)>;

// Sessions close after `timeout` without a WriteTo; it must be positive.
PacketListenerProxyOption WithWriteIdleTimeout(Duration timeout);

Result<std::shared_ptr<PacketListenerProxy>> NewPacketProxyFromPacketListener(
    transport::PacketListenerPtr listener,
    const std::vector<PacketListenerProxyOption>& options = {});

}  // namespace korvel::network
