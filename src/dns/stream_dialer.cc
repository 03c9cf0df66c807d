/*
 * Joins a resolver and a dialer into one stream dialer, by wrapping resolveIP into one lookup
 * function per address type for Happy Eyeballs.
 */
#include "dns/stream_dialer.h"

#include "dns/resolve_ip.h"
#include "transport/happy_eyeballs.h"

namespace korvel::dns {

Result<transport::StreamDialerPtr> NewStreamDialer(ResolverPtr resolver,
                                                   transport::StreamDialerPtr dialer) {
  if (!resolver) return Error::New("resolver must not be nil");
  if (!dialer) return Error::New("dialer must not be nil");
  auto lookup = [resolver](uint16_t type) -> transport::LookupIPFunc {
    // Captures the shared pointer by value, so the resolver lives as long as the lookups, even
    // after the caller drops its own reference.
    return [resolver, type](const Context& ctx, std::string_view host) {
      return resolveIP(ctx, *resolver, type, host);
    };
  };
  auto he = std::make_shared<transport::HappyEyeballsStreamDialer>();
  he->Dialer = std::move(dialer);
  he->Resolve = transport::NewParallelHappyEyeballsResolveFunc({lookup(kTypeAAAA), lookup(kTypeA)});
  return transport::StreamDialerPtr(std::move(he));
}

}  // namespace korvel::dns
