#pragma once

#include <cstddef>

#include "base/error.h"
#include "transport/interfaces.h"

namespace korvel::network::lwip {

// One relay direction's outcome.
struct res {
  size_t N = 0;
  Error Err;
};

// Copies `source` into `destination` with the stream copy until the source ends
// or either side fails, then shuts `destination`'s write half and `source`'s
// read half, so the end (or the failure) of one direction reaches the other
// side while the opposite direction goes on.
res copyOneWay(transport::StreamConn& destination, transport::StreamConn& source);

// Relays one TCP connection both ways with half-close: application to server
// on a task of its own, server to application on the caller's task. Returns when
// both directions have ended; neither connection is fully closed here, they are
// released when the last reference goes.
void relay(transport::StreamConnPtr stackConn, transport::StreamConnPtr proxyConn);

}  // namespace korvel::network::lwip
