/*
 * Replaces the global allocation operators and OpenSSL's memory hooks with malloc-based versions
 * that add to two process-wide totals. Frees subtract nothing, so the cost of a stretch of code is
 * the difference between two Allocations results.
 */
#include "allocation_counter.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<size_t> g_calls{0};
std::atomic<size_t> g_bytes{0};

void count(size_t n) {
  g_calls.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(n, std::memory_order_relaxed);
}

void* opensslMalloc(size_t n, const char*, int) {
  count(n);
  return std::malloc(n);
}
void* opensslRealloc(void* p, size_t n, const char*, int) {
  // A resize counts as one more call with the full new size, not the growth.
  count(n);
  return std::realloc(p, n);
}
void opensslFree(void* p, const char*, int) { std::free(p); }

// Installed before main, ahead of OpenSSL's first allocation.
const bool g_hooked = CRYPTO_set_mem_functions(opensslMalloc, opensslRealloc, opensslFree);

}  // namespace

void* operator new(size_t n) {
  count(n);
  // operator new must return a non-null pointer even for size 0, which malloc does not promise.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, std::align_val_t align) {
  count(n);
  size_t a = static_cast<size_t>(align);
  // The size is rounded up to a multiple of the alignment: 100 bytes at 64 become 128, while the
  // total grows by 100.
  if (void* p = std::aligned_alloc(a, (n + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n, std::align_val_t align) { return operator new(n, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }

namespace korvel::bench {

AllocationCount Allocations() {
  (void)g_hooked;
  return {g_calls.load(), g_bytes.load()};
}

}  // namespace korvel::bench
