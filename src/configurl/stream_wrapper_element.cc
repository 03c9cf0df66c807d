/*
 * Registers a stream-dialer type whose factory resolves the element below through the same
 * container, then passes the result to `wrap`.
 */
#include "configurl/stream_wrapper_element.h"

namespace korvel::configurl {

void RegisterStreamWrapperElement(ProviderContainer& container, std::string type,
                                  WrapStreamDialerFunc wrap) {
  // The factory keeps this bare pointer, so the container must outlive it.
  const ProviderContainer* providers = &container;
  container.StreamDialers.RegisterType(
      std::move(type),
      [providers, wrap = std::move(wrap)](
          const Context& ctx, const TransportConfig* config) -> Result<transport::StreamDialerPtr> {
        Result<transport::StreamDialerPtr> base =
            providers->StreamDialers.NewInstance(ctx, config->BaseConfig.get());
        if (!base) return base.error();
        return wrap(std::move(*base), *config);
      });
}

}  // namespace korvel::configurl
