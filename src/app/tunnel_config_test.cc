/*
 * Runs MaskedConfig over a table of configs, comparing the exact masked text and then searching
 * the result for leftovers of the password.
 */
#include "app/tunnel_config.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace korvel::app {
namespace {

const std::string kUserInfo = Base64RawURLEncode("aes-256-gcm:pw-Secret");
// In this form host and port are encoded together with the password.
const std::string kLegacyBody = Base64RawURLEncode("aes-256-gcm:pw-Secret@198.18.1.2:8388");

TEST(TunnelConfigTest, MaskedConfigHidesCredentialsAndLegacyKeyBodies) {
  struct Case {
    std::string config;
    std::string masked;
  };
  // An empty user name still counts as user-info and is masked; an element without user-info stays
  // unchanged.
  const Case cases[] = {
      {"ss://" + kUserInfo + "@198.18.1.2:8388/?outline=1#US%20East",
       "ss://REDACTED@198.18.1.2:8388/?outline=1#US%20East"},
      {"ss://" + kLegacyBody + "#Tag", "ss://REDACTED#Tag"},
      {"socks5://user:pw-Secret@[fd00::1]:1080|ss://" + kUserInfo + "@198.18.1.2:8388",
       "socks5://REDACTED@[fd00::1]:1080|ss://REDACTED@198.18.1.2:8388"},
      {"split:3|ss://" + kLegacyBody, "split:3|ss://REDACTED"},
      {"socks5://:pw-Secret@198.18.1.3:1080", "socks5://REDACTED@198.18.1.3:1080"},
      {"socks5://198.18.1.3:1080", "socks5://198.18.1.3:1080"},
      {"", ""},
      // Unparsable: only the type names survive.
      {"ss://pw-Secret@host:bad-port| split:2", "ss:REDACTED|split:REDACTED"},
      {"pw-Secret@host:1:2%zz", "REDACTED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    std::string masked = MaskedConfig(c.config);
    EXPECT_EQ(masked, c.masked);
    EXPECT_EQ(masked.find("Secret"), std::string::npos);
    // The encoded text is 21 bytes, a multiple of 3, so its 28 base64 characters also begin
    // kLegacyBody, and this search covers both forms.
    EXPECT_EQ(masked.find(kUserInfo), std::string::npos);
  }
}

}  // namespace
}  // namespace korvel::app
