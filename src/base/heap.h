#pragma once

#include <cstddef>
#include <optional>

namespace korvel {

// Lets the C library keep up to `bytes` of freed memory at the top of its heaps
// instead of handing it back to the system as soon as it is free. A program
// that frees and reallocates in bursts (the tunnel's segment buffers rise and
// fall with every window of data in flight) otherwise gives the memory back
// after each burst and faults it in again on the next. Where the C library has
// no such setting, nothing happens.
void RetainFreedHeapMemory(size_t bytes);

// The bytes the program has allocated and not freed, in every heap, where the C
// library can tell. Unlike the resident size, it leaves out the freed memory
// the allocator keeps, so it grows only when the program holds more.
std::optional<size_t> HeapBytesInUse();

}  // namespace korvel
