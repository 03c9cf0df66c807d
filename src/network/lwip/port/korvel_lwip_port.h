/* What our lwIP configuration needs from the rest of the program, visible to
 * lwIP's C sources and to our C++ code alike. */
#ifndef KORVEL_LWIP_PORT_H
#define KORVEL_LWIP_PORT_H

#include <stdint.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
extern thread_local int korvel_lwip_stack_lock_held;
uint16_t korvel_lwip_chksum(const void *dataptr, int len);
uint32_t korvel_lwip_rand(void);
}
#else
extern _Thread_local int korvel_lwip_stack_lock_held;
uint16_t korvel_lwip_chksum(const void *dataptr, int len);
uint32_t korvel_lwip_rand(void);
#endif

#endif /* KORVEL_LWIP_PORT_H */
