#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "configurl/extensible_provider.h"
#include "transport/interfaces.h"

namespace korvel::configurl {

// The registry that turns a config text into transport objects: one provider per
// kind. Element types register build functions that refer back to these
// providers to build their bases, so a container never moves or copies.
class ProviderContainer {
 public:
  ProviderContainer() = default;
  ProviderContainer(const ProviderContainer&) = delete;
  ProviderContainer& operator=(const ProviderContainer&) = delete;

  // Parses `config_text` and builds the stream dialer of its outermost element;
  // an empty text gives the base instance. Parse errors come back unchanged.
  Result<transport::StreamDialerPtr> NewStreamDialer(const Context& ctx,
                                                     std::string_view config_text) const;
  // The same with PacketListeners.
  Result<transport::PacketListenerPtr> NewPacketListener(const Context& ctx,
                                                         std::string_view config_text) const;

  ExtensibleProvider<transport::StreamDialer> StreamDialers;
  // Only the base of packet-side elements; there is no entry point for it.
  ExtensibleProvider<transport::PacketDialer> PacketDialers;
  ExtensibleProvider<transport::PacketListener> PacketListeners;
};

// A container with no types registered, whose base instances are the direct TCP
// dialer, UDP dialer and UDP listener.
std::shared_ptr<ProviderContainer> NewProviderContainer();

}  // namespace korvel::configurl
