/* lwIP's memory: every pbuf and segment record comes from malloc, so a bulk
 * transfer allocates and frees one pbuf and one record per segment. Different
 * threads take turns in the stack (the adapter reader, each relay), so glibc
 * hands them different arenas, and a block one thread allocated is freed by
 * another: arenas grow and shrink with mprotect and madvise. All of lwIP runs
 * under the stack lock, so the freed small blocks can be kept here, by size
 * class, and handed out again without any lock of their own.
 *
 * Under AddressSanitizer nothing is kept, so a block used after its free is
 * still reported at once. */
#include "block_cache.h"

#include <stdint.h>
#include <string.h>

#include "korvel_lwip_port.h"

/* Each block starts with its size class, in a header that keeps the payload
 * at malloc's own alignment. */
typedef union {
  size_t size_class;
  max_align_t align;
} korvel_block_header;

#define KORVEL_UNCACHED ((size_t)-1)

static size_t class_of(size_t size) {
  return (size + KORVEL_BLOCK_GRANULE - 1) / KORVEL_BLOCK_GRANULE;
}

/* A class's free list is linked through the first bytes of its blocks. */
static void *pop(korvel_block_cache *cache, size_t size_class) {
  void *head = cache->free[size_class];
  if (head != NULL) memcpy(&cache->free[size_class], head, sizeof(void *));
  return head;
}

static void push(korvel_block_cache *cache, size_t size_class, void *block) {
  memcpy(block, &cache->free[size_class], sizeof(void *));
  cache->free[size_class] = block;
}

void *korvel_block_cache_alloc(korvel_block_cache *cache, size_t size, int reuse) {
  size_t size_class = KORVEL_UNCACHED;
  size_t room = size;
  if (size > 0 && size <= KORVEL_BLOCK_MAX) {
    size_class = class_of(size);
    room = size_class * KORVEL_BLOCK_GRANULE;
    void *kept = reuse ? pop(cache, size_class) : NULL;
    if (kept != NULL) {
      cache->cached_bytes -= room;
      return kept;
    }
  }
  korvel_block_header *header = malloc(sizeof(korvel_block_header) + room);
  if (header == NULL) return NULL;
  header->size_class = size_class;
  return header + 1;
}

void korvel_block_cache_free(korvel_block_cache *cache, void *block, int keep) {
  if (block == NULL) return;
  korvel_block_header *header = (korvel_block_header *)block - 1;
  size_t size_class = header->size_class;
  if (keep && size_class != KORVEL_UNCACHED) {
    size_t room = size_class * KORVEL_BLOCK_GRANULE;
    if (cache->cached_bytes + room <= cache->budget) {
      push(cache, size_class, block);
      cache->cached_bytes += room;
      return;
    }
  }
  free(header);
}

void korvel_block_cache_clear(korvel_block_cache *cache) {
  for (size_t c = 0; c <= KORVEL_BLOCK_CLASSES; ++c) {
    for (void *block; (block = pop(cache, c)) != NULL;) free((korvel_block_header *)block - 1);
  }
  cache->cached_bytes = 0;
}

#if defined(__SANITIZE_ADDRESS__)
#define KORVEL_LWIP_CACHE_BUDGET 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVEL_LWIP_CACHE_BUDGET 0
#endif
#endif
#ifndef KORVEL_LWIP_CACHE_BUDGET
/* About what eight bulk flows keep in flight; beyond it freed blocks go back
 * to malloc, so a burst does not pin its peak. */
#define KORVEL_LWIP_CACHE_BUDGET (4u * 1024u * 1024u)
#endif

static korvel_block_cache lwip_cache = {.budget = KORVEL_LWIP_CACHE_BUDGET};

/* lwIP is only called under the stack lock, but a pbuf may still be freed by
 * a thread that does not hold it: such calls go straight to malloc. */
void *korvel_lwip_malloc(size_t size) {
  return korvel_block_cache_alloc(&lwip_cache, size, korvel_lwip_stack_lock_held);
}

void *korvel_lwip_calloc(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return NULL;
  void *block = korvel_lwip_malloc(count * size);
  if (block != NULL) memset(block, 0, count * size);
  return block;
}

void korvel_lwip_free(void *block) {
  korvel_block_cache_free(&lwip_cache, block, korvel_lwip_stack_lock_held);
}

size_t korvel_lwip_cached_bytes(void) { return lwip_cache.cached_bytes; }
