#pragma once

#include "base/result.h"
#include "dns/resolver.h"
#include "transport/interfaces.h"

namespace korvel::dns {

// A StreamDialer that looks host names up with `resolver` (AAAA and A at once)
// and races their addresses with Happy Eyeballs, each attempt made by `dialer`.
// An IP literal is dialed at once, without a lookup.
Result<transport::StreamDialerPtr> NewStreamDialer(ResolverPtr resolver,
                                                   transport::StreamDialerPtr dialer);

}  // namespace korvel::dns
