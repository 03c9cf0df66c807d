/*
 * Builds a DNS resolver from a config element and registers stream dialers that resolve host names
 * with such a resolver. Building works from the inside out: the elements beneath give a stream and
 * a packet dialer, and the resolver sends its queries through them. The registration function
 * takes the build step as a parameter, so other resolver elements can share the dialer part.
 */
#include "configurl/do53_element.h"

#include <array>

#include "base/hostport.h"
#include "configurl/options.h"
#include "dns/stream_dialer.h"
#include "dns/tcp_resolver.h"
#include "dns/udp_resolver.h"

namespace korvel::configurl {
namespace {

constexpr std::array<OptionSpec, 1> kDO53Options = {{{"address", "address"}}};

}  // namespace

Result<dns::ResolverPtr> newDO53Resolver(transport::StreamDialerPtr stream_dialer,
                                         transport::PacketDialerPtr packet_dialer,
                                         const ElementURL& url) {
  Result<OptionValues> options = ReadOptions(url.Opaque, kDO53Options);
  if (!options) return options.error();
  auto it = options->find("address");
  // "do53:" and "do53:address=" fail alike.
  if (it == options->end() || it->second.empty()) return Error::New("must set an address");
  std::string address = it->second;
  if (!SplitHostPort(address)) address = JoinHostPort(address, "53");

  dns::ResolverPtr udp = dns::NewUDPResolver(std::move(packet_dialer), address);
  dns::ResolverPtr tcp = dns::NewTCPResolver(std::move(stream_dialer), address);
  return dns::ResolverPtr(std::make_shared<dns::FuncResolver>(
      [udp, tcp](const Context& ctx, const dns::Question& q) -> Result<dns::Message> {
        Result<dns::Message> answer = udp->Query(ctx, q);
        // A UDP error is returned at once; only a successful answer with the truncated flag leads
        // to the TCP query.
        if (!answer || !answer->header.Truncated) return answer;
        return tcp->Query(ctx, q);
      }));
}

Result<ResolverElement> BuildDO53Element(const ProviderContainer& providers, const Context& ctx,
                                         const TransportConfig& config) {
  Result<transport::StreamDialerPtr> stream_dialer =
      providers.StreamDialers.NewInstance(ctx, config.BaseConfig.get());
  if (!stream_dialer) return stream_dialer.error();
  Result<transport::PacketDialerPtr> packet_dialer =
      providers.PacketDialers.NewInstance(ctx, config.BaseConfig.get());
  if (!packet_dialer) return packet_dialer.error();
  // The stream dialer is copied here because it is moved out as the element's base below; moving
  // it now would leave that base empty.
  Result<dns::ResolverPtr> resolver =
      newDO53Resolver(*stream_dialer, std::move(*packet_dialer), config.URL);
  if (!resolver) return resolver.error();
  return ResolverElement{std::move(*resolver), std::move(*stream_dialer)};
}

void RegisterResolverElement(ProviderContainer& container, std::string type,
                             BuildResolverElementFunc build) {
  // A plain pointer, because the container itself stores the function that captures it; a shared
  // pointer would keep the container alive forever. The container must stay at this address while
  // its types are in use.
  const ProviderContainer* providers = &container;
  container.StreamDialers.RegisterType(
      std::move(type),
      [providers, build](const Context& ctx,
                         const TransportConfig* config) -> Result<transport::StreamDialerPtr> {
        // Runs when a dialer is requested, not at registration, so bad options surface before the
        // first dial.
        Result<ResolverElement> element = build(*providers, ctx, *config);
        if (!element) return element.error();
        return dns::NewStreamDialer(std::move(element->Resolver), std::move(element->Base));
      });
}

void RegisterDO53Element(ProviderContainer& container) {
  RegisterResolverElement(container, "do53", BuildDO53Element);
}

}  // namespace korvel::configurl
