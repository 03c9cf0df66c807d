/*
 * Works as a fixed ring under one mutex: Put copies a packet in behind the newest, Take copies the
 * oldest out, so no caller ever holds a pointer into a slot.
 */
#include "network/lwip/input_inbox.h"

#include <cstring>

namespace korvel::network::lwip {

bool InputInbox::Put(ConstBytes packet) {
  // An empty packet is refused because a length of 0 from Take means an empty inbox.
  if (packet.empty() || packet.size() > kSlotBytes) return false;
  std::lock_guard lock(mu_);
  if (count_ == kSlots) return false;
  // With head_ 62 and count_ 3, the next packet goes to slot 65 % 64 = 1.
  const size_t slot = (head_ + count_) % kSlots;
  std::memcpy(slots_[slot].data(), packet.data(), packet.size());
  lengths_[slot] = static_cast<uint8_t>(packet.size());
  ++count_;
  return true;
}

size_t InputInbox::Take(std::array<uint8_t, kSlotBytes>& into) {
  std::lock_guard lock(mu_);
  if (count_ == 0) return 0;
  const size_t n = lengths_[head_];
  std::memcpy(into.data(), slots_[head_].data(), n);
  head_ = (head_ + 1) % kSlots;
  --count_;
  return n;
}

void InputInbox::Clear() {
  std::lock_guard lock(mu_);
  head_ = count_ = 0;
}

}  // namespace korvel::network::lwip
