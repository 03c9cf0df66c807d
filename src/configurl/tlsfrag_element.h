#pragma once

#include "configurl/provider_container.h"

namespace korvel::configurl {

// Registers the `tlsfrag` stream dialer: "tlsfrag:N" cuts the first TLS record of
// every connection into two (N < 0 counts from the end; 0 leaves the base as is).
void RegisterTlsfragElement(ProviderContainer& container);

}  // namespace korvel::configurl
