#pragma once

#include <cstddef>
#include <span>

#include "base/io.h"
#include "base/pool.h"

namespace korvel::network::lwip {

// Bytes that a connection's writer left for the holder of the stack lock to
// queue, in the order they were written (see StackTcpConn::WriteGather). They
// live in one buffer of kCapacity bytes, borrowed from a pool while any are
// held, so an idle connection holds none. Not synchronised: its owner guards it.
class StagedBytes {
 public:
  static constexpr size_t kCapacity = 64 * 1024;

  StagedBytes();
  StagedBytes(const StagedBytes&) = delete;
  StagedBytes& operator=(const StagedBytes&) = delete;

  // Appends all of `pieces` (`total` bytes together), or nothing when they do
  // not fit.
  bool Append(std::span<const ConstBytes> pieces, size_t total);
  // Every byte held, oldest first.
  ConstBytes Front() const { return ConstBytes(bytes_.data() + begin_, end_ - begin_); }
  // Drops the first `n` bytes of Front.
  void Consume(size_t n);
  void Clear() { Consume(Size()); }
  size_t Size() const { return end_ - begin_; }
  bool Empty() const { return begin_ == end_; }

 private:
  LazySlice slice_;
  std::span<uint8_t> bytes_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace korvel::network::lwip
