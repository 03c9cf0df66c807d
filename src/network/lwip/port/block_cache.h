/* Freed small blocks kept by size class for reuse; see block_cache.c. Not
 * thread-safe: the caller serialises every call. */
#ifndef KORVEL_BLOCK_CACHE_H
#define KORVEL_BLOCK_CACHE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sizes are rounded up to whole granules; larger blocks are never kept. */
#define KORVEL_BLOCK_GRANULE 64u
#define KORVEL_BLOCK_MAX 2048u
#define KORVEL_BLOCK_CLASSES (KORVEL_BLOCK_MAX / KORVEL_BLOCK_GRANULE)

typedef struct {
  void *free[KORVEL_BLOCK_CLASSES + 1]; /* by class: a list linked through the blocks */
  size_t cached_bytes;
  size_t budget; /* the most bytes kept at once */
} korvel_block_cache;

/* A block of at least `size` bytes, at malloc's alignment; a kept one when
 * `reuse` and one of its class is there. NULL when malloc fails. */
void *korvel_block_cache_alloc(korvel_block_cache *cache, size_t size, int reuse);
/* Keeps the block when `keep` and the budget allows, else frees it. */
void korvel_block_cache_free(korvel_block_cache *cache, void *block, int keep);
/* Frees every kept block. */
void korvel_block_cache_clear(korvel_block_cache *cache);

/* lwIP's malloc, calloc and free (lwipopts.h), and the bytes their cache
 * keeps; all under the stack lock. */
void *korvel_lwip_malloc(size_t size);
void *korvel_lwip_calloc(size_t count, size_t size);
void korvel_lwip_free(void *block);
size_t korvel_lwip_cached_bytes(void);

#ifdef __cplusplus
}
#endif

#endif /* KORVEL_BLOCK_CACHE_H */
