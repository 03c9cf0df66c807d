#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "base/io.h"

namespace korvel::network::lwip {

// Small packets from the adapter that arrived while another thread held the
// stack lock, left for that thread to take in (see StackGuard::Posted): mostly
// the application's acknowledgements of a download, which would otherwise put
// the adapter's reader to sleep behind every relay's write. Bounded and first
// in, first out; a packet that does not fit waits for the lock instead.
class InputInbox {
 public:
  static constexpr size_t kSlots = 64;
  static constexpr size_t kSlotBytes = 128;

  // False when the packet is larger than a slot or every slot is taken.
  bool Put(ConstBytes packet);
  // Copies the oldest packet into `into` and returns its length; 0 when empty.
  size_t Take(std::array<uint8_t, kSlotBytes>& into);
  void Clear();

 private:
  std::mutex mu_;
  std::array<std::array<uint8_t, kSlotBytes>, kSlots> slots_{};
  std::array<uint8_t, kSlots> lengths_{};
  static_assert(kSlotBytes <= 0xff);
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace korvel::network::lwip
