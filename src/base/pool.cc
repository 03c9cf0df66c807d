/*
 * Hands out byte buffers of one fixed length and takes them back onto a free list, up to a cap.
 * Get moves a buffer out of the list or makes a new one, Put moves it back, and a LazySlice wraps
 * the pair and remembers whether it holds one. Each pool's mutex guards its own list, while one
 * atomic counter sums the idle bytes of all pools.
 */
#include "base/pool.h"

#include <atomic>

#include "base/error.h"

namespace korvel {
namespace {

std::atomic<size_t> g_idle_bytes{0};

}  // namespace

size_t PooledIdleBytes() { return g_idle_bytes.load(std::memory_order_relaxed); }

Pool::~Pool() { g_idle_bytes.fetch_sub(free_.size() * len_, std::memory_order_relaxed); }

std::shared_ptr<Pool> MakePool(size_t len) { return std::make_shared<Pool>(len); }

Pool::LazySlice Pool::MakeLazySlice() { return LazySlice(this); }

Pool::Buffer Pool::Get() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      Buffer b = std::move(free_.back());
      free_.pop_back();
      g_idle_bytes.fetch_sub(len_, std::memory_order_relaxed);
      return b;
    }
  }
  Buffer b;
  b.reserve(len_);
  b.resize(len_);
  return b;
}

void Pool::Put(Buffer buf) {
  // The capacity must match too: a buffer of 16 bytes with room for 64 would be counted as 16 idle
  // bytes.
  if (buf.size() != len_ || buf.capacity() != len_) Panic("Buffer length mismatch");
  std::lock_guard lock(mu_);
  // At the cap the buffer is not stored; it is freed with the parameter, and the counter stays as
  // it is.
  if (free_.size() < max_free_) {
    free_.push_back(std::move(buf));
    g_idle_bytes.fetch_add(len_, std::memory_order_relaxed);
  }
}

std::span<uint8_t> Pool::LazySlice::Acquire() {
  if (held_) Panic("buffer already acquired");
  slice_ = pool_->Get();
  held_ = true;
  return slice_;
}

void Pool::LazySlice::Release() {
  if (!held_) return;
  held_ = false;
  pool_->Put(std::move(slice_));
  slice_ = Buffer();
}

}  // namespace korvel
