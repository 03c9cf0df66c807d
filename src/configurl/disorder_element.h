#pragma once

#include "configurl/provider_container.h"

namespace korvel::configurl {

// Registers the `disorder` stream dialer: "disorder:N" sends write number N
// (from 0) of every connection with a hop limit of 1. Its base must dial plain
// TCP, so it is the innermost element of a chain.
void RegisterDisorderElement(ProviderContainer& container);

}  // namespace korvel::configurl
