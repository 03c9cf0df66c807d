#pragma once

#include <string_view>

#include "base/error.h"
#include "platform/ip_endpoint.h"

namespace korvel::platform {

// A datagram did not fit the read buffer: the read returns the bytes that fit
// and an error for which Is(kDatagramTruncated) holds ("message too long",
// Errno() == EMSGSIZE), and with it Is(kShortBuffer), as for every datagram
// socket. The rest of the datagram is lost.
inline const Error& kDatagramTruncated = korvel::kDatagramTruncated;

// "OP NET LOCAL->REMOTE: cause", leaving out an empty local or remote end, as in
// "read tcp 127.0.0.1:5000->127.0.0.1:6000: read: connection reset by peer".
// The cause stays recognisable through Is() and Errno().
Error OpError(std::string_view op, std::string_view net, const IpEndpoint& local,
              const IpEndpoint& remote, const Error& cause);

}  // namespace korvel::platform
