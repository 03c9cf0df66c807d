#include "network/lwip/input_buffers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lwip/pbuf.h"
#include "network/lwip/stack_lock.h"

namespace korvel::network::lwip {
namespace {

// A large segment is copied whole into one pbuf; once lwIP frees it, the
// next one reuses the buffer instead of taking fresh memory.
TEST(PooledInputPbufTest, CopiesTheWholePacketAndReusesTheBufferAfterTheFree) {
  StackGuard guard;
  std::vector<uint8_t> packet(0xFFFF);
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i * 7);

  struct pbuf* first = NewPooledInputPbuf(packet);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->tot_len, 0xFFFF);
  EXPECT_EQ(first->next, nullptr);
  EXPECT_EQ(0, std::memcmp(first->payload, packet.data(), packet.size()));
  void* memory = first->payload;
  pbuf_free(first);

  std::vector<uint8_t> small(3000, 0x5A);
  struct pbuf* second = NewPooledInputPbuf(small);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->payload, memory);
  EXPECT_EQ(second->tot_len, 3000);
  EXPECT_EQ(0, std::memcmp(second->payload, small.data(), small.size()));
  // lwIP trims a pbuf as it strips headers; the buffer still comes back whole.
  pbuf_remove_header(second, 40);
  pbuf_free(second);

  EXPECT_EQ(NewPooledInputPbuf(std::vector<uint8_t>(0x10000)), nullptr);
}

}  // namespace
}  // namespace korvel::network::lwip
