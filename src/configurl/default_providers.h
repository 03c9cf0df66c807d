#pragma once

#include <memory>

#include "configurl/provider_container.h"

namespace korvel::configurl {

// Registers every element type of the config URL language on `container` and
// returns it.
std::shared_ptr<ProviderContainer> RegisterDefaultProviders(
    std::shared_ptr<ProviderContainer> container);

// A new container with the direct base instances and every element type.
std::shared_ptr<ProviderContainer> NewDefaultProviders();

}  // namespace korvel::configurl
