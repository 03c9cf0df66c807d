#include "configurl/disorder_element.h"

#include "configurl/decimal_int.h"
#include "transport/disorder/stream_dialer.h"

namespace korvel::configurl {

void RegisterDisorderElement(ProviderContainer& container) {
  const ProviderContainer* providers = &container;
  container.StreamDialers.RegisterType(
      "disorder",
      [providers](const Context& ctx,
                  const TransportConfig* config) -> Result<transport::StreamDialerPtr> {
        Result<transport::StreamDialerPtr> base =
            providers->StreamDialers.NewInstance(ctx, config->BaseConfig.get());
        if (!base) return base.error();
        Result<int64_t> packetN = ParseDecimalInt(config->URL.Opaque);
        if (!packetN) return Wrapf(packetN.error(), "disoder: could not parse splice position");
        return disorder::NewStreamDialer(std::move(*base), *packetN);
      });
}

}  // namespace korvel::configurl
