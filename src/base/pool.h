#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace korvel {

// A pool of byte buffers that all have the same length. Shared by any number of
// tasks; buffers are made on demand and kept for reuse.
class Pool {
 public:
  using Buffer = std::vector<uint8_t>;

  explicit Pool(size_t len) : len_(len), max_free_(std::max<size_t>(1, kMaxFreeBytes / len)) {}
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  size_t Len() const { return len_; }

  class LazySlice;
  // A handle that holds no buffer yet.
  LazySlice MakeLazySlice();

  Buffer Get();
  // Aborts with "Buffer length mismatch" for a buffer not made by this pool.
  void Put(Buffer buf);

 private:
  // Beyond this many bytes of free buffers, returned ones are freed, so a
  // burst does not pin its peak memory for ever.
  static constexpr size_t kMaxFreeBytes = 16 * 1024 * 1024;
  std::mutex mu_;
  std::vector<Buffer> free_;
  size_t len_;
  size_t max_free_;
};

std::shared_ptr<Pool> MakePool(size_t len);

// The bytes of every pool's free buffers: memory the program keeps for reuse,
// not for anything in progress.
size_t PooledIdleBytes();

// Borrows at most one buffer from a pool at a time. Belongs to one task at a time.
class Pool::LazySlice {
 public:
  explicit LazySlice(Pool* pool) : pool_(pool) {}
  LazySlice(LazySlice&& other) noexcept
      : pool_(other.pool_),
        slice_(std::move(other.slice_)),
        held_(std::exchange(other.held_, false)) {}
  LazySlice& operator=(LazySlice&& other) noexcept {
    if (this != &other) {
      Release();
      pool_ = other.pool_;
      slice_ = std::move(other.slice_);
      held_ = std::exchange(other.held_, false);
    }
    return *this;
  }
  ~LazySlice() { Release(); }

  // Borrows a buffer and holds it. Aborts with "buffer already acquired" when one is held.
  std::span<uint8_t> Acquire();
  // Gives the held buffer back; does nothing when none is held.
  void Release();
  bool Held() const { return held_; }

 private:
  Pool* pool_;
  Buffer slice_;
  bool held_ = false;
};

using LazySlice = Pool::LazySlice;

}  // namespace korvel
