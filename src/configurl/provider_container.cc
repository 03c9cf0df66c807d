/*
 * Builds transport objects from config text by parsing it into a config chain and handing that to
 * the provider of the wanted kind, and creates containers that start with the direct transports.
 */
#include "configurl/provider_container.h"

#include "transport/direct.h"

namespace korvel::configurl {
namespace {

template <class T>
Result<std::shared_ptr<T>> newFromText(const ExtensibleProvider<T>& provider, const Context& ctx,
                                       std::string_view config_text) {
  auto config = ParseConfig(config_text);
  if (!config.ok()) return config.error();
  // The parsed config is held by this function and released on return, so a build function must
  // take what it needs from it and not keep the pointer.
  return provider.NewInstance(ctx, config->get());
}

}  // namespace

Result<transport::StreamDialerPtr> ProviderContainer::NewStreamDialer(
    const Context& ctx, std::string_view config_text) const {
  return newFromText(StreamDialers, ctx, config_text);
}

Result<transport::PacketListenerPtr> ProviderContainer::NewPacketListener(
    const Context& ctx, std::string_view config_text) const {
  return newFromText(PacketListeners, ctx, config_text);
}

std::shared_ptr<ProviderContainer> NewProviderContainer() {
  // Created in place and filled afterwards, because a container can be neither copied nor moved.
  auto container = std::make_shared<ProviderContainer>();
  container->StreamDialers =
      NewExtensibleProvider<transport::StreamDialer>(std::make_shared<transport::TCPDialer>());
  container->PacketDialers =
      NewExtensibleProvider<transport::PacketDialer>(std::make_shared<transport::UDPDialer>());
  container->PacketListeners =
      NewExtensibleProvider<transport::PacketListener>(std::make_shared<transport::UDPListener>());
  return container;
}

}  // namespace korvel::configurl
