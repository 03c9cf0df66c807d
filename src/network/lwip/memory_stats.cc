/*
 * Reads the block cache's counter under the stack lock, which guards that cache.
 */
#include "network/lwip/memory_stats.h"

#include "block_cache.h"
#include "network/lwip/stack_lock.h"

namespace korvel::network::lwip {

size_t IdleStackBlockBytes() {
  StackGuard guard;
  return korvel_lwip_cached_bytes();
}

}  // namespace korvel::network::lwip
