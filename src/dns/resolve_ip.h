#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/ip_address.h"
#include "base/result.h"
#include "dns/resolver.h"

namespace korvel::dns {

// "RCodeSuccess", "RCodeNameError", ... for the codes 0 to 5; others as decimal digits.
std::string rcodeName(uint8_t rcode);

// The addresses of `host` of one type (kTypeA or kTypeAAAA), in answer order.
// Records of other types (a CNAME on the way) are skipped, so an answer without
// addresses gives an empty list. A response code other than 0 fails with
// "got <name> (<code>)".
Result<std::vector<IpAddress>> resolveIP(const Context& ctx, Resolver& resolver, uint16_t type,
                                         std::string_view host);

}  // namespace korvel::dns
