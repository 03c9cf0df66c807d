#include "base/pool.h"

#include "base/error.h"

namespace korvel {

std::shared_ptr<Pool> MakePool(size_t len) { return std::make_shared<Pool>(len); }

Pool::LazySlice Pool::MakeLazySlice() { return LazySlice(this); }

Pool::Buffer Pool::Get() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      Buffer b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  Buffer b;
  b.reserve(len_);
  b.resize(len_);
  return b;
}

void Pool::Put(Buffer buf) {
  if (buf.size() != len_ || buf.capacity() != len_) Panic("Buffer length mismatch");
  std::lock_guard lock(mu_);
  if (free_.size() < kMaxFree) free_.push_back(std::move(buf));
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
