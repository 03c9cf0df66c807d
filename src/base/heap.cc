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

}  // namespace korvel
