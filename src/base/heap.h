#pragma once

#include <cstddef>

namespace korvel {

// Lets the C library keep up to `bytes` of freed memory at the top of its heaps
// instead of handing it back to the system as soon as it is free. A program
// that frees and reallocates in bursts (the tunnel's segment buffers rise and
// fall with every window of data in flight) otherwise gives the memory back
// after each burst and faults it in again on the next. Where the C library has
// no such setting, nothing happens.
void RetainFreedHeapMemory(size_t bytes);

}  // namespace korvel
