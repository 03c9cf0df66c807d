/*
 * Registers an element that changes the address a dialer is asked for and passes the dial on to
 * its base. When a chain is built, the base comes first, then the element's options become an
 * address mapping, and both are moved into a function-based dialer. Each dial then runs the
 * mapping and hands its result to the base. Bad options therefore fail while the chain is built, a
 * malformed address only when it is dialed.
 */
#include "configurl/override_element.h"

#include <array>

#include "base/hostport.h"
#include "configurl/options.h"
#include "transport/func_dialer.h"

namespace korvel::configurl {
namespace {

constexpr std::array<OptionSpec, 2> kOverrideOptions = {{{"host", "host"}, {"port", "port"}}};

}  // namespace

Result<AddressMapping> newOverrideFromURL(const ElementURL& url) {
  Result<OptionValues> options = ReadOptions(url.Opaque, kOverrideOptions);
  if (!options) return options.error();
  // Gives an empty string for an absent option as well as for an empty one, so the checks below
  // need to test for empty alone.
  auto value = [&](std::string_view name) {
    auto it = options->find(name);
    return it == options->end() ? std::string() : it->second;
  };
  std::string host = value("host");
  std::string port = value("port");
  // Both parts are known, so the address is joined once and the incoming one is never read.
  if (!host.empty() && !port.empty()) {
    return AddressMapping([fixed = JoinHostPort(host, port)](std::string_view) {
      return Result<std::string>(fixed);
    });
  }
  // At least one part comes from the request: with port=53 alone, b.example:443 becomes
  // b.example:53. Without options the address is still split, so a malformed one fails here too.
  return AddressMapping([host, port](std::string_view address) -> Result<std::string> {
    Result<HostPort> split = SplitHostPort(address);
    if (!split) return Wrapf(split.error(), "address is not valid host:port");
    return JoinHostPort(host.empty() ? split->host : host, port.empty() ? split->port : port);
  });
}

void RegisterOverrideElement(ProviderContainer& container) {
  // The build functions keep this pointer after the call returns, so the container must stay at
  // the same address for as long as elements are built.
  const ProviderContainer* providers = &container;
  container.StreamDialers.RegisterType(
      "override",
      [providers](const Context& ctx,
                  const TransportConfig* config) -> Result<transport::StreamDialerPtr> {
        Result<transport::StreamDialerPtr> base =
            providers->StreamDialers.NewInstance(ctx, config->BaseConfig.get());
        if (!base) return base.error();
        Result<AddressMapping> mapping = newOverrideFromURL(config->URL);
        if (!mapping) return mapping.error();
        return transport::StreamDialerPtr(std::make_shared<transport::FuncStreamDialer>(
            [base = std::move(*base), map = std::move(*mapping)](
                const Context& ctx, std::string_view address) -> Result<transport::StreamConnPtr> {
              // A mapping error ends the dial before the base is asked for anything.
              Result<std::string> mapped = map(address);
              if (!mapped) return mapped.error();
              return base->DialStream(ctx, *mapped);
            }));
      });
  container.PacketDialers.RegisterType(
      "override",
      [providers](const Context& ctx,
                  const TransportConfig* config) -> Result<transport::PacketDialerPtr> {
        Result<transport::PacketDialerPtr> base =
            providers->PacketDialers.NewInstance(ctx, config->BaseConfig.get());
        if (!base) return base.error();
        Result<AddressMapping> mapping = newOverrideFromURL(config->URL);
        if (!mapping) return mapping.error();
        return transport::PacketDialerPtr(std::make_shared<transport::FuncPacketDialer>(
            [base = std::move(*base), map = std::move(*mapping)](
                const Context& ctx, std::string_view address) -> Result<transport::ConnPtr> {
              Result<std::string> mapped = map(address);
              if (!mapped) return mapped.error();
              return base->DialPacket(ctx, *mapped);
            }));
      });
}

}  // namespace korvel::configurl
