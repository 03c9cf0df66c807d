/*
 * Registers a stream wrapper that reads its one number from the config and passes it, with the
 * base dialer, to the disorder dialer.
 */
#include "configurl/disorder_element.h"

#include "configurl/decimal_int.h"
#include "configurl/stream_wrapper_element.h"
#include "transport/disorder/stream_dialer.h"

namespace korvel::configurl {

void RegisterDisorderElement(ProviderContainer& container) {
  RegisterStreamWrapperElement(
      container, "disorder",
      [](transport::StreamDialerPtr base,
         const TransportConfig& config) -> Result<transport::StreamDialerPtr> {
        // The whole text after "disorder:" must be the number, so "disorder:" alone is refused.
        Result<int64_t> packetN = ParseDecimalInt(config.URL.Opaque);
        if (!packetN) return Wrapf(packetN.error(), "disoder: could not parse splice position");
        return disorder::NewStreamDialer(std::move(base), *packetN);
      });
}

}  // namespace korvel::configurl
