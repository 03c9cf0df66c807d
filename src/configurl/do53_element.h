#pragma once

#include "base/result.h"
#include "configurl/element_url.h"
#include "configurl/provider_container.h"
#include "dns/resolver.h"
#include "transport/interfaces.h"

namespace korvel::configurl {

// What a resolver element (`do53`, `doh`) builds: its resolver, which reaches
// the DNS server through the elements beneath, and the base stream dialer that
// the name-resolving dialer makes its connections with.
struct ResolverElement {
  dns::ResolverPtr Resolver;
  transport::StreamDialerPtr Base;
};

// The `do53` resolver for the element's options over the given base dialers:
// UDP first, and the same question over TCP only when the UDP answer is
// truncated. Fails with "must set an address" without `address`.
Result<dns::ResolverPtr> newDO53Resolver(transport::StreamDialerPtr stream_dialer,
                                         transport::PacketDialerPtr packet_dialer,
                                         const ElementURL& url);

// Builds the bases of a `do53` element and its resolver.
Result<ResolverElement> BuildDO53Element(const ProviderContainer& providers, const Context& ctx,
                                         const TransportConfig& config);

using BuildResolverElementFunc = Result<ResolverElement> (*)(const ProviderContainer&,
                                                             const Context&,
                                                             const TransportConfig&);

// Registers a stream dialer under `type` that resolves host names with the
// resolver `build` makes and dials over the element's base.
void RegisterResolverElement(ProviderContainer& container, std::string type,
                             BuildResolverElementFunc build);

// Registers the `do53` stream dialer.
void RegisterDO53Element(ProviderContainer& container);

}  // namespace korvel::configurl
