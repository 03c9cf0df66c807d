#pragma once

#include "configurl/provider_container.h"

namespace korvel::configurl {

// Registers the `socks5` stream dialer, packet dialer and packet listener.
void RegisterSocks5Element(ProviderContainer& container);

}  // namespace korvel::configurl
