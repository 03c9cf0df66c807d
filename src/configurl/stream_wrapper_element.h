#pragma once

#include <functional>
#include <string>

#include "configurl/provider_container.h"

namespace korvel::configurl {

// Makes the stream dialer of one element from the stream dialer built for the
// element below it (`base`) and the element itself.
using WrapStreamDialerFunc = std::function<Result<transport::StreamDialerPtr>(
    transport::StreamDialerPtr base, const TransportConfig& config)>;

// Registers `type` as a stream-dialer element that stands on a stream dialer: the
// base is built first, and its error is returned unchanged; then `wrap` reads the
// element and builds on the base.
void RegisterStreamWrapperElement(ProviderContainer& container, std::string type,
                                  WrapStreamDialerFunc wrap);

}  // namespace korvel::configurl
