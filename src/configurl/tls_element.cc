/*
 * Registers the `tls` type, whose factory builds the dialer below first, then turns the element's
 * options into client options for a TLS dialer over it. An error at any of these steps is returned
 * unchanged, the base's first.
 */
#include "configurl/tls_element.h"

#include "configurl/options.h"
#include "transport/tls/stream_dialer.h"

namespace korvel::configurl {
namespace {

// The first text is the key under which a value is found below, the second the spelling used in
// messages.
constexpr OptionSpec kTLSOptions[] = {{"sni", "sni"}, {"certname", "certName"}};

}  // namespace

void RegisterTLSElement(ProviderContainer& container) {
  // Captured by the factory, so the container must outlive it.
  const ProviderContainer* providers = &container;
  container.StreamDialers.RegisterType(
      "tls",
      [providers](const Context& ctx,
                  const TransportConfig* config) -> Result<transport::StreamDialerPtr> {
        Result<transport::StreamDialerPtr> base =
            providers->StreamDialers.NewInstance(ctx, config->BaseConfig.get());
        if (!base) return base.error();
        Result<OptionValues> values = ReadOptions(config->URL.Opaque, kTLSOptions);
        if (!values) return values.error();
        std::vector<tls::ClientOption> options;
        // An absent option adds nothing, which leaves the TLS dialer's own default in force.
        if (auto sni = values->find("sni"); sni != values->end()) {
          options.push_back(tls::WithSNI(sni->second));
        }
        if (auto name = values->find("certname"); name != values->end()) {
          options.push_back(
              tls::WithCertVerifier(std::make_shared<tls::StandardCertVerifier>(name->second)));
        }
        auto dialer = tls::NewStreamDialer(std::move(*base), std::move(options));
        if (!dialer) return dialer.error();
        return transport::StreamDialerPtr(std::move(*dialer));
      });
}

}  // namespace korvel::configurl
