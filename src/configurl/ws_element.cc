/*
 * Carries streams and datagrams over WebSocket connections that are opened through a base stream
 * dialer. Both registered factories get the base and their own path from readElement when the
 * config is built, and return a function-backed dialer. Each dial then makes a new endpoint from
 * the address it is given and calls it at once with the dial's context.
 */
#include "configurl/ws_element.h"

#include "configurl/options.h"
#include "transport/endpoints.h"
#include "transport/func_dialer.h"
#include "transport/websocket/endpoint.h"

namespace korvel::configurl {
namespace {

constexpr OptionSpec kWebSocketOptions[] = {{"tcp_path", "tcp_path"}, {"udp_path", "udp_path"}};

// The base stream dialer and the element's path for one form; an empty path
// counts as absent.
Result<std::pair<transport::StreamDialerPtr, std::string>> readElement(
    const ProviderContainer& providers, const Context& ctx, const TransportConfig& config,
    const char* option) {
  // The base is built first, so its error is reported ahead of one in this element's options.
  Result<transport::StreamDialerPtr> base =
      providers.StreamDialers.NewInstance(ctx, config.BaseConfig.get());
  if (!base) return base.error();
  // The whole option text is read for either form, so two `udp_path` values also fail the stream
  // dialer.
  Result<OptionValues> values = ReadOptions(config.URL.Opaque, kWebSocketOptions);
  if (!values) return values.error();
  auto path = values->find(option);
  if (path == values->end() || path->second.empty()) return Errorf("must specify {}", option);
  return std::pair{std::move(*base), path->second};
}

// "ws://" + the dialed address + the escaped path.
std::string urlFor(std::string_view address, const std::string& path) {
  return "ws://" + std::string(address) + websocket::EscapePath(path);
}

}  // namespace

void RegisterWebSocketElement(ProviderContainer& container) {
  // The factories keep a bare pointer to the container they are registered in, so it must stay at
  // its address while they can be called.
  const ProviderContainer* providers = &container;
  container.StreamDialers.RegisterType(
      "ws",
      [providers](const Context& ctx,
                  const TransportConfig* config) -> Result<transport::StreamDialerPtr> {
        auto element = readElement(*providers, ctx, *config, "tcp_path");
        if (!element) return element.error();
        auto [base, path] = std::move(*element);
        // base and path are copied into the lambda, so later dials need neither config nor
        // element.
        return transport::StreamDialerPtr(std::make_shared<transport::FuncStreamDialer>(
            [base = base, path = path](
                const Context& ctx, std::string_view address) -> Result<transport::StreamConnPtr> {
              auto endpoint = websocket::NewStreamEndpoint(
                  urlFor(address, path),
                  std::make_shared<transport::StreamDialerEndpoint>(base, std::string(address)));
              if (!endpoint) {
                return Wrapf(endpoint.error(), "failed to create websocket stream endpoint");
              }
              return (*endpoint)(ctx);
            }));
      });
  // Datagrams too go over the base stream dialer; the path option and the kind of endpoint are
  // what differ.
  container.PacketDialers.RegisterType(
      "ws",
      [providers](const Context& ctx,
                  const TransportConfig* config) -> Result<transport::PacketDialerPtr> {
        auto element = readElement(*providers, ctx, *config, "udp_path");
        if (!element) return element.error();
        auto [base, path] = std::move(*element);
        return transport::PacketDialerPtr(std::make_shared<transport::FuncPacketDialer>(
            [base = base, path = path](const Context& ctx,
                                       std::string_view address) -> Result<transport::ConnPtr> {
              auto endpoint = websocket::NewPacketEndpoint(
                  urlFor(address, path),
                  std::make_shared<transport::StreamDialerEndpoint>(base, std::string(address)));
              if (!endpoint) {
                return Wrapf(endpoint.error(), "failed to create websocket stream endpoint");
              }
              return (*endpoint)(ctx);
            }));
      });
}

}  // namespace korvel::configurl
