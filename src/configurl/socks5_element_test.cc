/*
 * Checks that unusable credentials or a missing proxy host are reported while the chain is built,
 * and that valid elements give a SOCKS5 client. The tests start from config text and the default
 * providers, so parsing, registration and building are covered together, and nothing is dialed.
 */
#include "configurl/socks5_element.h"

#include <gtest/gtest.h>

#include "configurl/default_providers.h"
#include "transport/socks5/client.h"

namespace korvel::configurl {
namespace {

TEST(Socks5Element, CredentialsAreCheckedWhenTheChainIsBuilt) {
  struct Case {
    std::string config, want;
  };
  // The lengths lie just outside the accepted range of 1 to 255 bytes, at 0 and 256. A password
  // that is left out and one that is empty give the same error.
  const Case cases[] = {
      {"socks5://user@127.0.0.1:1080", "password must be at least 1 byte"},
      {"socks5://user:@127.0.0.1:1080", "password must be at least 1 byte"},
      {"socks5://" + std::string(256, 'u') + ":p@127.0.0.1:1080", "username exceeds 255 bytes"},
      {"socks5://:p@127.0.0.1:1080", "username must be at least 1 byte"},
      {"socks5://u:" + std::string(256, 'p') + "@127.0.0.1:1080", "password exceeds 255 bytes"},
  };
  auto providers = NewDefaultProviders();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(providers->NewStreamDialer(Context::Background(), c.config).error().Message(),
              c.want);
    EXPECT_EQ(providers->NewPacketListener(Context::Background(), c.config).error().Message(),
              c.want);
  }
}

// Written without "//" the element has no host (it is opaque): it must not turn
// into a client that dials nowhere without the credentials the user wrote.
TEST(Socks5Element, ElementWithoutProxyHostIsRefused) {
  const std::string want =
      "host not specified: socks5 elements are written socks5://[user:password@]host:port";
  auto providers = NewDefaultProviders();
  // The last two have "//" but no host after it, so the check must look at the host itself and not
  // at how the element is written.
  for (std::string config : {"socks5:user:PWMARK@127.0.0.1:1080", "socks5:127.0.0.1:1080", "socks5",
                             "socks5://", "socks5://user:PWMARK@"}) {
    SCOPED_TRACE(config);
    EXPECT_EQ(providers->NewStreamDialer(Context::Background(), config).error().Message(), want);
    EXPECT_EQ(providers->NewPacketListener(Context::Background(), config).error().Message(), want);
  }
}

TEST(Socks5Element, BuildsAClientForEveryKind) {
  auto providers = NewDefaultProviders();
  // The upper-case scheme must find the same type as the lower-case one.
  for (std::string config : {"socks5://127.0.0.1:1080", "SOCKS5://u:p@127.0.0.1:1080"}) {
    SCOPED_TRACE(config);
    auto sd = providers->NewStreamDialer(Context::Background(), config);
    ASSERT_TRUE(sd) << sd.error().Message();
    // The cast tells a real client from the base dialer, which would also be a non-null result.
    EXPECT_NE(dynamic_cast<socks5::Client*>(sd->get()), nullptr);
    auto pl = providers->NewPacketListener(Context::Background(), config);
    ASSERT_TRUE(pl) << pl.error().Message();
    EXPECT_NE(dynamic_cast<socks5::Client*>(pl->get()), nullptr);
    // The container has no text entry point for packet dialers, so the config is parsed here. Only
    // success is checked, because the result is an adapter around the client.
    auto parsed = ParseConfig(config);
    ASSERT_TRUE(providers->PacketDialers.NewInstance(Context::Background(), parsed->get()));
  }
}

}  // namespace
}  // namespace korvel::configurl
