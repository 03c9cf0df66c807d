#include "configurl/doh_element.h"

#include <array>

#include "base/hostport.h"
#include "configurl/options.h"
#include "dns/https_resolver.h"

namespace korvel::configurl {
namespace {

constexpr std::array<OptionSpec, 2> kDOHOptions = {{{"name", "name"}, {"address", "address"}}};

}  // namespace

Result<DOHTarget> readDOHOptions(const ElementURL& url) {
  Result<OptionValues> options = ReadOptions(url.Opaque, kDOHOptions);
  if (!options) return options.error();
  auto value = [&](std::string_view name) {
    auto it = options->find(name);
    return it == options->end() ? std::string() : it->second;
  };
  std::string name = value("name");
  if (name.empty()) return Error::New("must set a name");
  std::string address = value("address");
  if (address.empty()) address = name;
  std::string port = "443";
  if (Result<HostPort> split = SplitHostPort(address)) {
    port = split->port;
  } else {
    address = JoinHostPort(address, port);
  }
  std::string host = name.find(':') == std::string::npos ? name : "[" + name + "]";
  return DOHTarget{address, "https://" + host + ":" + port + "/dns-query"};
}

Result<dns::ResolverPtr> newDOHResolver(transport::StreamDialerPtr stream_dialer,
                                        const ElementURL& url) {
  Result<DOHTarget> target = readDOHOptions(url);
  if (!target) return target.error();
  return dns::NewHTTPSResolver(std::move(stream_dialer), target->ConnectAddress, target->URL);
}

Result<ResolverElement> BuildDOHElement(const ProviderContainer& providers, const Context& ctx,
                                        const TransportConfig& config) {
  Result<transport::StreamDialerPtr> stream_dialer =
      providers.StreamDialers.NewInstance(ctx, config.BaseConfig.get());
  if (!stream_dialer) return stream_dialer.error();
  Result<dns::ResolverPtr> resolver = newDOHResolver(*stream_dialer, config.URL);
  if (!resolver) return resolver.error();
  return ResolverElement{std::move(*resolver), std::move(*stream_dialer)};
}

void RegisterDOHElement(ProviderContainer& container) {
  RegisterResolverElement(container, "doh", BuildDOHElement);
}

}  // namespace korvel::configurl
