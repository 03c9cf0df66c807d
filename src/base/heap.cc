#include "base/heap.h"

#if defined(__GLIBC__)
#include <malloc.h>

#include <algorithm>
#include <climits>
#endif

namespace korvel {

void RetainFreedHeapMemory(size_t bytes) {
#if defined(__GLIBC__)
  // Setting the threshold also stops glibc from moving it on its own.
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(std::min<size_t>(bytes, INT_MAX)));
#else
  (void)bytes;
#endif
}

std::optional<size_t> HeapBytesInUse() {
#if defined(__GLIBC__)
  // Small blocks from the heaps plus the large ones that got their own mapping.
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#else
  return std::nullopt;
#endif
}

}  // namespace korvel
