#pragma once

#include "configurl/provider_container.h"

namespace korvel::configurl {

// Registers the `tls` stream dialer: "tls:sni=NAME&certname=NAME".
void RegisterTLSElement(ProviderContainer& container);

}  // namespace korvel::configurl
