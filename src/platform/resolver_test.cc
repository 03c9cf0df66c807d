/*
 * Checks port look-ups from a table of cases and address look-ups one at a time. Failures are
 * compared by their full message, so a change of wording in the resolver breaks these tests too.
 */
#include "platform/resolver.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace korvel::platform {
namespace {

struct PortCase {
  const char* network;
  const char* service;
  int port;  // -1: fails with `error`
  const char* error;
};

TEST(LookupPortTest, NumbersAndServiceNames) {
  // 65535 is the largest 16-bit port and 65536 the first value past it; an empty service succeeds
  // with port 0.
  const PortCase cases[] = {
      {"tcp", "443", 443, ""},
      {"udp", "domain", 53, ""},
      {"udp4", "domain", 53, ""},
      {"tcp", "http", 80, ""},
      {"tcp", "", 0, ""},
      {"tcp", "65535", 65535, ""},
      {"tcp", "65536", -1, "address 65536: invalid port"},
      {"udp", "no-such-service", -1, "lookup udp/no-such-service: unknown port"},
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE(std::string(c.network) + "/" + c.service);
    auto port = LookupPort(c.network, c.service);
    if (c.port < 0) {
      // ASSERT leaves the whole test, so the rows after a failing one do not run.
      ASSERT_FALSE(port.ok());
      EXPECT_EQ(port.error().Message(), c.error);
    } else {
      ASSERT_TRUE(port.ok()) << port.error().Message();
      EXPECT_EQ(*port, c.port);
    }
  }
}

TEST(LookupIPTest, LiteralsComeBackAsTheyAre) {
  auto ips = LookupIP(Context::Background(), "2001:db8::1");
  ASSERT_TRUE(ips.ok());
  ASSERT_EQ(ips->size(), 1u);
  EXPECT_EQ((*ips)[0].String(), "2001:db8::1");
}

TEST(LookupIPTest, ResolvesLocalhost) {
  auto ips = LookupIP(Context::Background(), "localhost");
  ASSERT_TRUE(ips.ok()) << ips.error().Message();
  // Searched for rather than expected first, since the list may also hold ::1.
  EXPECT_NE(std::find(ips->begin(), ips->end(), *IpAddress::Parse("127.0.0.1")), ips->end());
}

TEST(LookupIPTest, EndedContextFailsWithItsError) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the look-up starts, so the outcome does not depend on timing.
  cancel();
  auto ips = LookupIP(ctx, "localhost");
  ASSERT_FALSE(ips.ok());
  EXPECT_TRUE(ips.error().Is(kContextCanceled));
  EXPECT_EQ(ips.error().Message(), "lookup localhost: context canceled");
}

}  // namespace
}  // namespace korvel::platform
