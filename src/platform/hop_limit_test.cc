/*
 * Checks the option choice with loopback and other addresses of both families and with an
 * IPv4-mapped one, opening no socket.
 */
#include "platform/hop_limit.h"

#include <gtest/gtest.h>
#include "platform/socket_headers.h"

namespace korvel::platform {
namespace {

TEST(HopLimitOption, FollowsTheFamilyOfThePacketsTheSocketSends) {
  struct Case {
    const char* local;
    int level, name;
  };
  const Case cases[] = {
      {"127.0.0.1", IPPROTO_IP, IP_TTL},        {"198.18.0.1", IPPROTO_IP, IP_TTL},
      {"::1", IPPROTO_IPV6, IPV6_UNICAST_HOPS}, {"fd00::1", IPPROTO_IPV6, IPV6_UNICAST_HOPS},
      {"::ffff:127.0.0.1", IPPROTO_IP, IP_TTL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local);
    // The parse result is dereferenced directly, so a table entry has to be a valid address.
    HopLimitOption option = HopLimitOptionFor(*IpAddress::Parse(c.local));
    EXPECT_EQ(option.level, c.level);
    EXPECT_EQ(option.name, c.name);
  }
}

}  // namespace
}  // namespace korvel::platform
