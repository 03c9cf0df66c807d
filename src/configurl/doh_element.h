#pragma once

#include "base/result.h"
#include "configurl/do53_element.h"
#include "configurl/element_url.h"
#include "configurl/provider_container.h"
#include "dns/resolver.h"
#include "transport/interfaces.h"

namespace korvel::configurl {

// Where a `doh` element connects and what it asks for.
struct DOHTarget {
  std::string ConnectAddress;  // host:port dialed for every connection
  std::string URL;             // https://name:port/dns-query
};

// Reads a `doh` element's options: `name` (required: "must set a name") and
// `address` (defaults to the name; port 443 when it has none).
Result<DOHTarget> readDOHOptions(const ElementURL& url);

// The `doh` resolver over the base stream dialer.
Result<dns::ResolverPtr> newDOHResolver(transport::StreamDialerPtr stream_dialer,
                                        const ElementURL& url);

// Builds the base of a `doh` element and its resolver.
Result<ResolverElement> BuildDOHElement(const ProviderContainer& providers, const Context& ctx,
                                        const TransportConfig& config);

// Registers the `doh` stream dialer.
void RegisterDOHElement(ProviderContainer& container);

}  // namespace korvel::configurl
