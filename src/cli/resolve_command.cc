/*
 * Looks a name up through the resolver of a transport chain and prints the addresses found. The
 * chain is walked inward from its outermost element until one can supply a resolver, which then
 * gets an AAAA and an A query in turn. Addresses and errors are gathered apart and reported after
 * both queries, so one failed query doesn't hide the other's addresses.
 */
#include <unistd.h>

#include <string>

#include "cli/commands.h"
#include "cli/fd_io.h"
#include "cli/report.h"
#include "configurl/default_providers.h"
#include "configurl/do53_element.h"
#include "configurl/doh_element.h"
#include "dns/resolve_ip.h"

namespace korvel::cli {
namespace {

// The resolver of the outermost resolver element of the chain, built over the
// elements beneath it.
Result<dns::ResolverPtr> chainResolver(const configurl::ProviderContainer& providers,
                                       const Context& ctx, std::string_view config_text) {
  Result<configurl::TransportConfigPtr> chain = configurl::ParseConfig(config_text);
  if (!chain) return chain.error();
  // These pointers are borrowed from `chain`, which must stay alive for the whole walk.
  for (const configurl::TransportConfig* element = chain->get(); element != nullptr;
       element = element->BaseConfig.get()) {
    // A placeholder: both building branches overwrite it, and the third skips to the next element
    // before it is read.
    Result<configurl::ResolverElement> built = Error::New("unreachable");
    if (element->URL.Scheme == "do53") {
      built = configurl::BuildDO53Element(providers, ctx, *element);
    } else if (element->URL.Scheme == "doh") {
      built = configurl::BuildDOHElement(providers, ctx, *element);
    } else {
      continue;
    }
    if (!built) return built.error();
    // Only the resolver is kept; the element's base dialer is for connections to resolved hosts,
    // and none are made here.
    return std::move(built->Resolver);
  }
  return Error::New("the transport has no do53 or doh element to resolve with");
}

}  // namespace

int RunResolve(const CommandArguments& args) {
  Context ctx = Context::Background();
  auto providers = configurl::NewDefaultProviders();
  Result<dns::ResolverPtr> resolver = chainResolver(*providers, ctx, args.transport);
  if (!resolver) return ReportFailure(Wrapf(resolver.error(), "failed to create resolver"));

  std::string lines;
  Error failures;
  for (auto [type, name] : {std::pair{dns::kTypeAAAA, "AAAA"}, std::pair{dns::kTypeA, "A"}}) {
    Result<std::vector<IpAddress>> ips = dns::resolveIP(ctx, **resolver, type, args.address);
    if (!ips) {
      failures =
          Error::Join(failures, Wrapf(ips.error(), "{} lookup of {} failed", name, args.address));
      continue;
    }
    for (const IpAddress& ip : *ips) lines += ip.String() + "\n";
  }
  FdWriter output(STDOUT_FILENO);
  if (IoResult w = output.Write(AsBytes(lines)); w.err) return ReportFailure(w.err);
  // Comes after the output, so if AAAA fails and A succeeds, the IPv4 addresses are printed and
  // the status is still 1.
  if (failures) return ReportFailure(failures);
  // Both queries can succeed without an address; that counts as a failure too.
  if (lines.empty()) return ReportFailure(Errorf("no addresses found for {}", args.address));
  return 0;
}

}  // namespace korvel::cli
