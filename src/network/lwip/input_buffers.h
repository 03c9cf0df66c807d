#pragma once

#include "base/io.h"

struct pbuf;

namespace korvel::network::lwip {

// A pbuf holding a copy of `packet` (at most 64 KiB) in a buffer kept for
// reuse: large TCP segments from the adapter arrive many times a second, and
// a fresh 64 KiB block from the C heap each time costs page faults as the
// heap grows and shrinks. The buffer goes back to the pool when lwIP (or the
// reader of the connection's queue) frees the pbuf; only a few idle ones are
// kept. Null when out of memory.
struct pbuf* NewPooledInputPbuf(ConstBytes packet);

}  // namespace korvel::network::lwip
