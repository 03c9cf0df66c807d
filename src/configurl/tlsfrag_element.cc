#include "configurl/tlsfrag_element.h"

#include "configurl/decimal_int.h"
#include "transport/tlsfrag/stream_dialer.h"

namespace korvel::configurl {

void RegisterTlsfragElement(ProviderContainer& container) {
  const ProviderContainer* providers = &container;
  container.StreamDialers.RegisterType(
      "tlsfrag",
      [providers](const Context& ctx,
                  const TransportConfig* config) -> Result<transport::StreamDialerPtr> {
        Result<transport::StreamDialerPtr> base =
            providers->StreamDialers.NewInstance(ctx, config->BaseConfig.get());
        if (!base) return base.error();
        Result<int64_t> splitLen = ParseDecimalInt(config->URL.Opaque);
        if (!splitLen) {
          return Errorf("invalid tlsfrag option: {}. It should be in tlsfrag:<number> format",
                        config->URL.Opaque);
        }
        return tlsfrag::NewFixedLenStreamDialer(std::move(*base), *splitLen);
      });
}

}  // namespace korvel::configurl
