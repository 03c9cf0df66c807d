/*
 * Registers an element that sends traffic through a SOCKS5 proxy reached over the element's base.
 * Every kind starts from the same client, made from the base stream dialer, the proxy address and
 * any credentials. The packet kinds then give that client a base packet dialer as well, and the
 * packet dialer is an adapter on top of the client acting as a listener. A bad base, host or
 * credential is reported while the chain is built.
 */
#include "configurl/socks5_element.h"

#include "transport/endpoints.h"
#include "transport/packet_listener_dialer.h"
#include "transport/socks5/client.h"

namespace korvel::configurl {
namespace {

// A client that reaches the element's proxy through the base stream dialer,
// with the element's credentials when it has any.
Result<std::shared_ptr<socks5::Client>> newClient(const ProviderContainer& providers,
                                                  const Context& ctx,
                                                  const TransportConfig& config) {
  // The base is built before this element's own URL is checked, so an error further in is the one
  // reported.
  Result<transport::StreamDialerPtr> base =
      providers.StreamDialers.NewInstance(ctx, config.BaseConfig.get());
  if (!base) return base.error();
  // Without "//" the element is opaque and has no host: "socks5:user:pw@host:1080"
  // must not become a client that dials an empty address without credentials.
  if (config.URL.Host.empty()) {
    return Error::New(
        "host not specified: socks5 elements are written socks5://[user:password@]host:port");
  }
  auto client = socks5::NewClient(
      std::make_shared<transport::StreamDialerEndpoint>(std::move(*base), config.URL.Host));
  if (const auto& user = config.URL.User) {
    if (Error err = client->SetCredentials(user->Username, user->Password)) return err;
  }
  return client;
}

Result<std::shared_ptr<socks5::Client>> newPacketClient(const ProviderContainer& providers,
                                                        const Context& ctx,
                                                        const TransportConfig& config) {
  // The base config is built twice, here as a stream dialer and below as a packet dialer, so the
  // elements under this one must be registered for both kinds.
  Result<std::shared_ptr<socks5::Client>> client = newClient(providers, ctx, config);
  if (!client) return client.error();
  Result<transport::PacketDialerPtr> base =
      providers.PacketDialers.NewInstance(ctx, config.BaseConfig.get());
  if (!base) return base.error();
  (*client)->EnablePacket(std::move(*base));
  return client;
}

}  // namespace

void RegisterSocks5Element(ProviderContainer& container) {
  // Kept by the build functions after this call returns, so the container must outlive their use.
  const ProviderContainer* providers = &container;
  container.StreamDialers.RegisterType(
      "socks5",
      [providers](const Context& ctx,
                  const TransportConfig* config) -> Result<transport::StreamDialerPtr> {
        auto client = newClient(*providers, ctx, *config);
        if (!client) return client.error();
        return transport::StreamDialerPtr(std::move(*client));
      });
  container.PacketDialers.RegisterType(
      "socks5",
      [providers](const Context& ctx,
                  const TransportConfig* config) -> Result<transport::PacketDialerPtr> {
        auto client = newPacketClient(*providers, ctx, *config);
        if (!client) return client.error();
        // The client hands out packet connections as a listener, so an adapter is needed to use it
        // as a dialer.
        return transport::PacketDialerPtr(
            std::make_shared<transport::PacketListenerDialer>(std::move(*client)));
      });
  container.PacketListeners.RegisterType(
      "socks5",
      [providers](const Context& ctx,
                  const TransportConfig* config) -> Result<transport::PacketListenerPtr> {
        auto client = newPacketClient(*providers, ctx, *config);
        if (!client) return client.error();
        return transport::PacketListenerPtr(std::move(*client));
      });
}

}  // namespace korvel::configurl
