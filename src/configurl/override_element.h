#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "configurl/element_url.h"
#include "configurl/provider_container.h"

namespace korvel::configurl {

// Turns a requested address (host:port) into the one to dial.
using AddressMapping = std::function<Result<std::string>(std::string_view address)>;

// Reads an `override` element's options `host` and `port` (an empty value
// counts as absent). With both set every address maps to them, even a malformed
// one; otherwise the address must split into host and port ("address is not
// valid host:port: ...") and the options given replace its parts.
Result<AddressMapping> newOverrideFromURL(const ElementURL& url);

// Registers the `override` stream dialer and packet dialer.
void RegisterOverrideElement(ProviderContainer& container);

}  // namespace korvel::configurl
