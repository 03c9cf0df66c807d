#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "korvel_lwip_port.h"

namespace {

// The Internet sum of `n` bytes in network order, pairs counted from the first
// byte, folded and not inverted.
uint16_t networkSum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t{p[i]} << 8 | p[i + 1];
  if (n % 2) sum += uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// lwIP stores the routine's result as it is: in memory it must read as the
// network-order sum, wherever the data starts and however long it is.
TEST(LwipChecksumTest, MatchesTheInternetSumAtEveryAlignmentAndLength) {
  std::vector<uint8_t> bytes(2000);
  std::mt19937 random(7);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  std::fill(bytes.begin() + 1500, bytes.end(), 0xFF);  // carries on every word
  for (size_t start : {0u, 1u, 2u, 3u, 1500u, 1501u}) {
    for (size_t n : {0u, 1u, 2u, 3u, 7u, 15u, 16u, 17u, 33u, 498u, 1460u}) {
      if (start + n > bytes.size()) continue;
      SCOPED_TRACE(testing::Message() << "start " << start << " length " << n);
      uint16_t r = korvel_lwip_chksum(bytes.data() + start, static_cast<int>(n));
      uint8_t stored[2];
      std::memcpy(stored, &r, 2);
      EXPECT_EQ(uint16_t(stored[0] << 8 | stored[1]), networkSum(bytes.data() + start, n));
    }
  }
}

}  // namespace
