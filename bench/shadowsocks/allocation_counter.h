#pragma once

#include <cstddef>

namespace korvel::bench {

// Counts every heap allocation of the process: global operator new, and the
// allocations OpenSSL makes through its memory hooks.
struct AllocationCount {
  size_t calls = 0;
  size_t bytes = 0;
};

AllocationCount Allocations();

}  // namespace korvel::bench
