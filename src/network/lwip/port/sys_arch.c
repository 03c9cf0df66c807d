/* lwIP's clock, the stack-lock flag that LWIP_ASSERT_CORE_LOCKED checks, and
 * the checksum routine. */
#include <string.h>
#include <time.h>

#include "lwip/sys.h"

_Thread_local int korvel_lwip_stack_lock_held = 0;

void sys_init(void) {}

u32_t sys_now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (u32_t)((u64_t)ts.tv_sec * 1000u + (u64_t)ts.tv_nsec / 1000000u);
}

/* lwIP's randomness: the first local TCP and UDP port numbers and a few protocol
 * delays, nothing secret. The C library's random() is missing on Windows and rand()
 * gives only 15 bits there, so a xorshift of our own, seeded from the clock. lwIP
 * calls it only under the stack lock. */
u32_t korvel_lwip_rand(void) {
  static u32_t state = 0;
  if (state == 0) state = ((u32_t)time(NULL) ^ sys_now()) | 1u;
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

/* lwIP's own routine adds 16 bits at a time; every TCP segment that comes in
 * is summed, so this one adds 32-bit words into a 64-bit accumulator (eight
 * bytes per step), which folds to the same sum. Like lwIP's, it returns the
 * sum of the data read as 16-bit words in the host's order, folded and not
 * inverted, and swaps the bytes back when the data starts at an odd address. */
u16_t korvel_lwip_chksum(const void *dataptr, int len) {
  const u8_t *p = (const u8_t *)dataptr;
  u64_t sum = 0;
  u16_t edge = 0;
  int odd = ((mem_ptr_t)p & 1) && len > 0;
  if (odd) {
    ((u8_t *)&edge)[1] = *p++;
    len--;
  }
  while (len >= 16) {
    u32_t w[4];
    memcpy(w, p, sizeof w);
    sum += (u64_t)w[0] + w[1] + w[2] + w[3];
    p += 16;
    len -= 16;
  }
  while (len >= 4) {
    u32_t w;
    memcpy(&w, p, 4);
    sum += w;
    p += 4;
    len -= 4;
  }
  if (len >= 2) {
    u16_t w;
    memcpy(&w, p, 2);
    sum += w;
    p += 2;
    len -= 2;
  }
  if (len > 0) ((u8_t *)&edge)[0] = *p;
  sum += edge;
  while (sum >> 16) sum = (sum & 0xffffu) + (sum >> 16);
  if (odd) sum = ((sum & 0xffu) << 8) | (sum >> 8);
  return (u16_t)sum;
}
