/*
 * Checks the guard's three decisions on literal header values, with no server running.
 */
#include "shell/loopback_guard.h"

#include <gtest/gtest.h>

namespace korvel::shell {
namespace {

TEST(LoopbackGuard, HostAndOrigin) {
  LoopbackGuard guard("t0k3n", "127.0.0.1", 8765);
  struct Case {
    std::string value;
    bool host_ok;
    bool origin_ok;  // as "http://" + value
  } cases[] = {
      {"127.0.0.1:8765", true, true},
      {"localhost:8765", true, true},
      {"LocalHost:8765", true, true},
      {"127.0.0.1:8766", false, false},
      {"127.0.0.1", false, false},
      {"evil.example:8765", false, false},
      {"127.0.0.1.evil.example:8765", false, false},
      {"127.0.0.2:8765", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(guard.HostAllowed(c.value), c.host_ok) << c.value;
    EXPECT_EQ(guard.OriginAllowed("http://" + c.value), c.origin_ok) << c.value;
  }
  // An absent header passes, whereas the literal text "null", which browsers send for an opaque
  // origin, does not.
  EXPECT_TRUE(guard.OriginAllowed(""));
  EXPECT_FALSE(guard.OriginAllowed("null"));
  EXPECT_FALSE(guard.OriginAllowed("https://127.0.0.1:8765"));
  EXPECT_FALSE(guard.OriginAllowed("http://127.0.0.1:8765/"));
}

TEST(LoopbackGuard, IPv6HostIsBracketed) {
  LoopbackGuard guard("t", "::1", 80);
  EXPECT_TRUE(guard.HostAllowed("[::1]:80"));
  // Without brackets the port cannot be told from the address.
  EXPECT_FALSE(guard.HostAllowed("::1:80"));
  EXPECT_TRUE(guard.OriginAllowed("http://[::1]:80"));
}

// The wrong values include a token one character short and one too long, and changed letter case
// in both the scheme and the token.
TEST(LoopbackGuard, Token) {
  LoopbackGuard guard("t0k3n", "127.0.0.1", 8765);
  EXPECT_TRUE(guard.Authorized("Bearer t0k3n"));
  for (std::string_view wrong : {"", "Bearer", "Bearer ", "Bearer t0k3", "Bearer t0k3n2",
                                 "Bearer T0K3N", "bearer t0k3n", "Basic t0k3n", "t0k3n"}) {
    EXPECT_FALSE(guard.Authorized(wrong)) << wrong;
  }
  EXPECT_FALSE(LoopbackGuard("", "127.0.0.1", 1).Authorized("Bearer "));
}

}  // namespace
}  // namespace korvel::shell
