/* Compiler and platform glue for lwIP on Linux and Windows with GCC or Clang.
 * BYTE_ORDER comes from the C library's headers; defining it here as well
 * would clash with them. */
#ifndef KORVEL_LWIP_ARCH_CC_H
#define KORVEL_LWIP_ARCH_CC_H

#include <stdio.h>
#include <stdlib.h>

#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
    printf x;                 \
  } while (0)

#define LWIP_PLATFORM_ASSERT(x)                                                                \
  do {                                                                                         \
    fprintf(stderr, "lwIP assertion \"%s\" failed at line %d in %s\n", x, __LINE__, __FILE__); \
    fflush(stderr);                                                                            \
    abort();                                                                                   \
  } while (0)

#endif /* KORVEL_LWIP_ARCH_CC_H */
