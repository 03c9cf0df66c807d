/*
 * Fills the inbox on a single thread to check its size limits, its order and the wrap of its ring.
 */
#include "network/lwip/input_inbox.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel::network::lwip {
namespace {

// Only the first n bytes go into the string, since Take leaves the rest of `buf` uninitialised; an
// empty inbox gives "".
std::string take(InputInbox& inbox) {
  std::array<uint8_t, InputInbox::kSlotBytes> buf;
  size_t n = inbox.Take(buf);
  return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
}

TEST(InputInbox, KeepsOrderAndRefusesWhatDoesNotFit) {
  InputInbox inbox;
  EXPECT_FALSE(inbox.Put(AsBytes(std::string(InputInbox::kSlotBytes + 1, 'x'))));
  EXPECT_FALSE(inbox.Put(ConstBytes()));
  const std::string full(InputInbox::kSlotBytes, 'f');
  for (size_t i = 0; i < InputInbox::kSlots; ++i) {
    // Packet 0 fills its slot to the last byte; the other 63 carry their index, so a swap or loss
    // would show.
    ASSERT_TRUE(inbox.Put(AsBytes(i == 0 ? full : std::to_string(i))));
  }
  EXPECT_FALSE(inbox.Put(AsBytes("one too many")));
  EXPECT_EQ(take(inbox), full);
  // The ring wraps: a freed slot takes the next packet, behind the others.
  EXPECT_TRUE(inbox.Put(AsBytes("last")));
  for (size_t i = 1; i < InputInbox::kSlots; ++i) EXPECT_EQ(take(inbox), std::to_string(i));
  EXPECT_EQ(take(inbox), "last");
  EXPECT_EQ(take(inbox), "");
}

}  // namespace
}  // namespace korvel::network::lwip
