#pragma once

#include <functional>

#include "base/io.h"
#include "network/lwip/stack_handlers.h"

namespace korvel::network::lwip {

// Receives every IP packet the stack sends towards the applications. The packet
// is valid only during the call; the result is ignored.
using OutputFunction = std::function<IoResult(ConstBytes packet)>;

// What the stack hands its traffic to: one TCP handler, one UDP handler and one
// output function per process; a new registration replaces the previous one.
struct StackRegistrations {
  StackTCPHandlerPtr tcp;
  StackUDPHandlerPtr udp;
  OutputFunction output;
  // The output takes a TCP packet longer than the MTU as a run of MTU-sized
  // segments (see SegmentCoalescer), so full-sized segments of one flow are
  // joined until the stack call that produced them ends.
  bool largeSegments = false;
};

// The process-wide registrations. Stack lock held.
StackRegistrations& CurrentRegistrations();

}  // namespace korvel::network::lwip
