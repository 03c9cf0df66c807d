#pragma once

#include "configurl/provider_container.h"

namespace korvel::configurl {

// Registers the `ws` stream dialer and packet dialer:
// "ws:tcp_path=/PATH&udp_path=/PATH".
void RegisterWebSocketElement(ProviderContainer& container);

}  // namespace korvel::configurl
