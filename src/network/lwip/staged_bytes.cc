/*
 * Keeps the staged bytes as one contiguous run between begin_ and end_: Append adds at the end,
 * Consume drains from the front.
 */
#include "network/lwip/staged_bytes.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace korvel::network::lwip {
namespace {

Pool& stagingPool() {
  static auto* pool = new Pool(StagedBytes::kCapacity);  // outlives every connection
  return *pool;
}

}  // namespace

StagedBytes::StagedBytes() : slice_(&stagingPool()) {}

bool StagedBytes::Append(std::span<const ConstBytes> pieces, size_t total) {
  // Size() stays within kCapacity, so this subtraction cannot wrap.
  if (total > kCapacity - Size()) return false;
  if (total == 0) return true;
  if (!slice_.Held()) bytes_ = slice_.Acquire();
  if (end_ + total > bytes_.size()) {
    // Only after a partial drain: move what is left to the front.
    std::memmove(bytes_.data(), bytes_.data() + begin_, Size());
    // Needs the old begin_: 40000 and 60000 become 0 and 20000.
    end_ -= begin_;
    begin_ = 0;
  }
  for (ConstBytes piece : pieces) {
    if (piece.empty()) continue;
    std::memcpy(bytes_.data() + end_, piece.data(), piece.size());
    end_ += piece.size();
  }
  return true;
}

void StagedBytes::Consume(size_t n) {
  begin_ += std::min(n, Size());
  if (begin_ != end_) return;
  begin_ = end_ = 0;
  // A span from Front must not be used after this.
  slice_.Release();
  bytes_ = {};
}

}  // namespace korvel::network::lwip
