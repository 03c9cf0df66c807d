/* lwIP's clock and the stack-lock flag that LWIP_ASSERT_CORE_LOCKED checks. */
#include <time.h>

#include "lwip/sys.h"

_Thread_local int korvel_lwip_stack_lock_held = 0;

void sys_init(void) {}

u32_t sys_now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (u32_t)((u64_t)ts.tv_sec * 1000u + (u64_t)ts.tv_nsec / 1000000u);
}
