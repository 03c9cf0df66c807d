/*
 * Turns a `tlsfrag` config element into a dialer: the text after the colon is parsed as a number
 * and, with the base dialer that RegisterStreamWrapperElement passes in, goes to
 * NewFixedLenStreamDialer.
 */
#include "configurl/tlsfrag_element.h"

#include "configurl/decimal_int.h"
#include "configurl/masking.h"
#include "configurl/stream_wrapper_element.h"
#include "transport/tlsfrag/stream_dialer.h"

namespace korvel::configurl {

void RegisterTlsfragElement(ProviderContainer& container) {
  RegisterStreamWrapperElement(
      container, "tlsfrag",
      [](transport::StreamDialerPtr base,
         const TransportConfig& config) -> Result<transport::StreamDialerPtr> {
        Result<int64_t> splitLen = ParseDecimalInt(config.URL.Opaque);
        if (!splitLen) {
          // The option text is masked, so the error doesn't repeat what the config held.
          return Errorf("invalid tlsfrag option: {}. It should be in tlsfrag:<number> format",
                        MaskValue(config.URL.Opaque));
        }
        return tlsfrag::NewFixedLenStreamDialer(std::move(base), *splitLen);
      });
}

}  // namespace korvel::configurl
